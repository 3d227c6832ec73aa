#pragma once
// Shared pieces of the store tests: a fresh temporary directory, a scoped
// environment variable and the trace lines a block of code writes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vyn/store/roster_wait.hpp"

namespace vyn::store::testing_support {

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("vyn-store-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs fn with tracing on for this thread and returns the ROSTER_WAIT lines it wrote.
template <typename Fn>
std::vector<std::string> traced_lines(Fn&& fn) {
    std::string out;
    {
        RosterWaitScope tracing(true);
        ::testing::internal::CaptureStderr();
        fn();
        out = ::testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("ROSTER_WAIT ")) lines.push_back(line);
    }
    return lines;
}

// The part of a trace line after "budget=<budget> ".
inline std::string trace_text(const std::string& line) {
    auto at = line.find(" budget=");
    if (at == std::string::npos) return line;
    auto after = line.find(' ', at + 1);
    return after == std::string::npos ? std::string() : line.substr(after + 1);
}

inline std::string trace_stage(const std::string& line) {
    auto at = line.find(" stage=");
    if (at == std::string::npos) return {};
    auto end = line.find(' ', at + 1);
    return line.substr(at + 7, end - at - 7);
}

}  // namespace vyn::store::testing_support
