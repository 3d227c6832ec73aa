// Standard input read whole for a caller that must not act on part of it: a
// read error is the result, not a shorter text.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace vyn::sys {

std::expected<std::string, std::error_code> read_stdin_checked();

}  // namespace vyn::sys
