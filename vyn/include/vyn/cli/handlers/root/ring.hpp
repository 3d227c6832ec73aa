// The handlers of `vyn send`, `vyn ring` and `vyn ready`: each turns its parsed
// record into the call of the messaging service and returns the exit code.
#pragma once

#include <cstdint>
#include <string>

#include "vyn/cli/groups/root.hpp"

namespace vyn::cli {

int send_handler(const command::Send& send);
int ring_command(const command::Ring& ring);
int ready_command(const command::Ready& ready);

// The wait of --timeout in whole seconds: minutes × 60 (saturating), or the count.
std::uint64_t ring_timeout_duration(std::uint64_t count, bool minutes);
// "30m" or "90s".
std::string ring_timeout_label(std::uint64_t count, bool minutes);

}  // namespace vyn::cli
