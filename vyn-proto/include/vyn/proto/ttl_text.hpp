#pragma once
// The written form of a time to live ("15m", "2h", "1d"): a count of whole
// seconds, minutes, hours or days. The send's `--ttl` and the serving
// registrations read it here.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vyn::proto {

// Milliseconds, from a text trimmed of white space: leading ASCII digits, then
// exactly "s", "m", "h" or "d". Its refusals, <text> being the trimmed text:
// "ttl needs a unit (s, m, h, d): <text>", "ttl must start with a count: <text>",
// "unknown ttl unit \"<unit>\" (want s, m, h, d)" (the unit escaped), and
// "ttl out of range: <text>" for a lifetime of nothing (which would publish an
// entry already expired) or one past 2^64 - 1 ms.
std::expected<std::uint64_t, std::string> parse_ttl_text(std::string_view text);

}  // namespace vyn::proto
