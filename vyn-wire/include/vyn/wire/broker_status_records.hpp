#pragma once
// The broker's answers about itself (its network host, its image, the coordinator
// image and the stall-eviction counters) are records of the broker socket, defined
// once with the other network and status records.

#include <string_view>

#include "vyn/proto/version.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::wire {

// The program's version text, which the broker reports as its image.
inline constexpr std::string_view broker_version = proto::product_version;

}  // namespace vyn::wire
