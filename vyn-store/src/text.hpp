// Text rules shared by the store's file readers: the strict unsigned decimal
// parse (the UTF-8 check and the white-space trim are vyn-proto's).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vyn::store::text {

// An unsigned 64-bit decimal: an optional "+", then one or more digits; no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);

}  // namespace vyn::store::text
