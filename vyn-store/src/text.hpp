// Text rules shared by the store's file readers: the UTF-8 check and the
// strict unsigned decimal parse (the white-space trim is vyn-proto's).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyn::store::text {

bool is_valid_utf8(std::string_view s);
// An unsigned 64-bit decimal: an optional "+", then one or more digits; no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace vyn::store::text
