// The process's own identity and environment, as the rest of the code sees them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vyn::sys {

// The calling process's id.
std::uint32_t current_pid() noexcept;
// The raw value of an environment variable (any bytes), or nothing when unset.
std::optional<std::string> env_var(const char* name);
// Removes a variable from this process's environment, so that no child started
// later inherits it. Not safe while another thread reads the environment.
void env_remove(const char* name);
// Sets a variable of this process's environment; the same caution holds.
std::error_code env_set(const char* name, const std::string& value);
// Makes `dir` this process's working directory.
std::error_code change_directory(const std::filesystem::path& dir);
// The user's own home directory (not vyn's home): HOME when it is set and not
// empty, else the account's directory in the password database; none when
// neither gives one.
std::optional<std::filesystem::path> user_home_dir();

}  // namespace vyn::sys
