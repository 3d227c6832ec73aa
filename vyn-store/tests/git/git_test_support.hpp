// Stand-in gits for the runner's tests: scripts named "git" in a directory of
// their own, reached through the PATH of the environment handed to one run,
// never through the test process's own environment.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyn/store/git/git_run.hpp"
#include "vyn/sys/pty.hpp"

namespace vyn::store::testing {

// Writes `body` as an executable "git" shell script into `bin`.
inline void write_stub_git(const std::filesystem::path& bin, const std::string& body) {
    std::filesystem::create_directories(bin);
    const auto path = bin / "git";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// This process's environment with `bin` first on PATH and the extra entries appended.
inline std::vector<std::string> env_with_path_first(const std::filesystem::path& bin,
                                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    std::string path = "PATH=" + bin.string();
    for (const auto& e : sys::environment_entries()) {
        if (e.starts_with("PATH=")) {
            path += ":" + e.substr(5);
            continue;
        }
        env.push_back(e);
    }
    env.push_back(path);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// This process's environment with the extra entries appended.
inline std::vector<std::string> env_with_extra(const std::vector<std::string>& extra) {
    auto env = sys::environment_entries();
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

inline GitRunOptions options_with_env(std::vector<std::string> env, std::chrono::milliseconds bound) {
    GitRunOptions options;
    options.environment = std::move(env);
    options.bound = bound;
    return options;
}

}  // namespace vyn::store::testing
