#pragma once
// Small fixtures shared by every module's tests: a scoped environment variable, a
// temporary directory removed at the end, a whole-file read and a bounded wait.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace vyn::test_support {

// Sets (or, with nullptr, unsets) a variable and puts the old value back.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = ::getenv(name.c_str())) old = v;
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-test-XXXXXX").string();
        const char* made = ::mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("cannot make a temporary directory: " + tmpl);
        path = made;
    }
    // A thread of the test that is still winding down may remove a file
    // while the tree is walked: that is no reason to end the process, so the
    // walk is repeated (a throwing remove_all in a destructor would abort).
    ~TempDir() {
        std::error_code ec;
        for (int attempt = 0; attempt < 5 && std::filesystem::exists(path, ec); ++attempt)
            std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Checks `f` every 10 ms until it holds or `bound` has passed.
template <typename F>
bool eventually(F f, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

}  // namespace vyn::test_support
