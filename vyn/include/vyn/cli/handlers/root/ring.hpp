// How `vyn ring` turns its --timeout into a wait and names it in its lines.
#pragma once

#include <cstdint>
#include <string>

namespace vyn::cli {

// The wait of --timeout in whole seconds: minutes × 60 (saturating), or the count.
std::uint64_t ring_timeout_duration(std::uint64_t count, bool minutes);
// "30m" or "90s".
std::string ring_timeout_label(std::uint64_t count, bool minutes);

}  // namespace vyn::cli
