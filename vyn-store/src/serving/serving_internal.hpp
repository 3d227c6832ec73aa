// Small helpers shared by the serving registry's units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::store::serving_detail {

// The components of a path joined by "/", so equal keys mean equal paths by
// component comparison.
std::string path_key(std::string_view path);
// A fresh random version-4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();

}  // namespace vyn::store::serving_detail
