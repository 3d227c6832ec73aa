// Helpers of the context store tests: a store over a real git in a temporary
// root, and git questions asked of its repository.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../store_test_support.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/git/git_run.hpp"

namespace vyn::store::testing {

inline std::string repo_git(const BranchStore& s, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", s.repo.string()});
    auto out = git_run_checked(args, std::nullopt, std::nullopt);
    return out ? git_stdout_text(*out) : "git failed: " + out.error().text();
}

inline std::string last_subject(const BranchStore& s, const std::string& rev) {
    return repo_git(s, {"log", "-1", "--format=%s", rev});
}

inline std::size_t commits_on(const BranchStore& s, const std::string& rev) {
    return std::stoul(repo_git(s, {"rev-list", "--count", rev}));
}

inline void put_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vyn::store::testing
