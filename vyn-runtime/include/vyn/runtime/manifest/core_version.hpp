#pragma once
// The running core's version and the gate on an adapter's
// `min_vyn_core_version`.

#include <string_view>

#include "vyn/proto/version.hpp"

namespace vyn::runtime::manifest {

inline constexpr std::string_view CORE_VERSION = proto::product_version;

// Whether version `a` is equal to or newer than `b` (the one version reader's
// lenient rule: 0.70 equals 0.70.0, a part that is no number counts as 0).
using proto::version_at_least;

}  // namespace vyn::runtime::manifest
