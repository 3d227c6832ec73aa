// Value parsers shared by the command definitions. Each checks one typed
// value and keeps it in a form its record conversion reads back directly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/core/command.hpp"

namespace vyn::cli {

// An unsigned 64-bit count: decimal digits with an optional leading "+", at
// most 18446744073709551615. Stored as its plain decimal digits.
ValueParser u64_value();

// Reads a value that u64_value() accepted.
std::optional<std::uint64_t> read_u64(std::string_view stored);

}  // namespace vyn::cli
