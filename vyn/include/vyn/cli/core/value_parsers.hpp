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

// An unsigned integer: decimal digits with an optional leading "+", at most
// `max`. Stored as its plain decimal digits, which FieldReader's number
// reads take back.
ValueParser unsigned_value(std::uint64_t max);

// At most 18446744073709551615 (counts and sequence numbers).
ValueParser u64_value();
// At most 4294967295 (process ids).
ValueParser u32_value();
// At most the largest machine-size integer (a number of items).
ValueParser count_value();

}  // namespace vyn::cli
