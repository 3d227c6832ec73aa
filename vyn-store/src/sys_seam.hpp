#pragma once
// The few process facts the database code needs (own pid, an environment
// variable, whether a pid is alive), in one place so they come from the
// platform layer and nowhere else.

#include <cstdint>
#include <optional>
#include <string>

namespace vyn::store::detail {

std::uint32_t own_pid();
std::optional<std::string> env_value(const char* name);
bool pid_is_alive(std::uint32_t pid);

}  // namespace vyn::store::detail
