// Fixtures of the store tests: a temporary directory, scoped environment changes
// and processes racing on one file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vyn/testing/children.hpp"

namespace vyn::store::testing {

// Owns a fresh directory for one test. Declare it before anything that opens files in it: locals
// are destroyed in reverse order, so the directory then goes last.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-store-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, which a destructor must not do.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

  private:
    std::filesystem::path path_;
};

// Sets or unsets variables for one scope and restores them afterwards.
class EnvGuard {
  public:
    EnvGuard& set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    EnvGuard& unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
        return *this;
    }
    ~EnvGuard() {
        // Undoing in reverse matters when a variable was changed twice. Unset, then set to 1, then
        // to 2, saves nothing and 1; going backwards restores 1 first and unsets it last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

  private:
    void remember(const std::string& name) {
        const char* v = ::getenv(name.c_str());
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives 0 when stat fails, the same as for a file without any permission bits.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::filesystem::path& p) {
    std::string out;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

using test_support::expect_children_succeed;
using test_support::fork_children;

}  // namespace vyn::store::testing
