// Text rules shared by the store's file readers: UTF-8 checks, the Unicode
// white-space trim and the strict unsigned decimal parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::store::text {

// Decodes one code point at `pos` and advances it; nothing on a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos);
bool is_valid_utf8(std::string_view s);
// Unicode White_Space.
bool is_unicode_space(char32_t c);
// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s);
// An unsigned 64-bit decimal: an optional "+", then one or more digits; no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace vyn::store::text
