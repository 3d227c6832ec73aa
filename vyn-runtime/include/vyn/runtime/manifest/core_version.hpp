#pragma once
// The running core's version and the gate on an adapter's
// `min_vyn_core_version`.

#include <string_view>

#include "vyn/proto/version.hpp"

namespace vyn::runtime::manifest {

inline constexpr std::string_view CORE_VERSION = proto::product_version;

// Whether version `a` is equal to or newer than `b`. Versions are dotted lists
// of decimal numbers compared part by part; a missing part, or one that does
// not read as a number once trimmed ("x"), counts as 0, so 0.70 equals 0.70.0.
bool version_at_least(std::string_view a, std::string_view b);

}  // namespace vyn::runtime::manifest
