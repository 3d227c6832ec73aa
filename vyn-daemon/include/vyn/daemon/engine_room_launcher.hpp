#pragma once
// The broker's engine-room launcher, filled with the harness host: the engine
// room's harness enters from its adapter's own directory, in the sequestered
// working directory when the broker could make it, and sends its own "spawn".

#include "vyn/broker/engine_room.hpp"

namespace vyn::daemon {

broker::HarnessLauncher engine_room_launcher_default();

}  // namespace vyn::daemon
