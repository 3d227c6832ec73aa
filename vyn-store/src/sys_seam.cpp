#include "sys_seam.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <unistd.h>

namespace vyn::store::detail {

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool pid_is_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace vyn::store::detail
