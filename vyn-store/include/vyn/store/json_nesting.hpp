// A cheap guard run before a stored JSON text is parsed: how deep its arrays
// and objects nest, so that a damaged or hostile file is refused by the named
// bound before a parser builds it. Used by the readers of the endpoint logs and
// records and of the notification store's seen sets.
#pragma once

#include <cstddef>
#include <string_view>

#include "vyn/proto/limits.hpp"

namespace vyn::store {

// True when no array or object in the text nests deeper than `limit` (brackets
// inside strings do not count). Says nothing about whether the text is JSON.
bool json_nesting_within(std::string_view text, std::size_t limit = proto::limits::json_depth);

}  // namespace vyn::store
