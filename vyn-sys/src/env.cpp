#include "vyn/sys/env.hpp"

#include <unistd.h>

#include <cstdlib>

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

}  // namespace vyn::sys
