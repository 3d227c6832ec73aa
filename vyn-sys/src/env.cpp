/*
 * Wraps the process's pid, environment and working directory, turning failed calls into error
 * codes and absent values into nullopt. The home directory comes from the environment first and
 * from the password database only as a fallback.
 */
#include "vyn/sys/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vyn::sys {

std::uint32_t current_pid() noexcept {
    return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void env_remove(const char* name) {
    ::unsetenv(name);
}

std::error_code env_set(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

std::error_code change_directory(const std::filesystem::path& dir) {
    if (::chdir(dir.c_str()) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

std::optional<std::filesystem::path> user_home_dir() {
    if (const char* v = std::getenv("HOME"); v != nullptr && *v != '\0') return std::filesystem::path(v);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc;
    // ERANGE means the entry's strings did not fit: 16384 bytes become 32768, and so on.
    while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    // A zero rc with found still null means the uid has no entry.
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

}  // namespace vyn::sys
