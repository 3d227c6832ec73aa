// Fixtures of the trust-store tests beside the shared ones: a file's mode,
// a directory's names, and processes racing on one file.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vyn/testing/children.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::testing {

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

using test_support::expect_children_succeed;
using test_support::fork_children;

}  // namespace vyn::policy::testing
