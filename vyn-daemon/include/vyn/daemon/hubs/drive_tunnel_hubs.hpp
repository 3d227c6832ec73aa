// The drive and tunnel hubs of this daemon: created empty at the run step and
// served on their sockets, each on a thread of its own. The tunnel hub reaches
// the broker's network host as it is at each request, so a host attached on a
// later retry serves tunnels from then on.
#pragma once

#include <memory>

#include "vyn/daemon/daemon_run.hpp"
#include "vyn/hubs/drivehub/drive_hub.hpp"
#include "vyn/hubs/tunnelhub/tunnel_hub.hpp"

namespace vyn::broker {
struct BrokerState;
}

namespace vyn::daemon {

// The broker's network host seen as the tunnel hub needs it; null while the
// broker has none (or none this build can open tunnels on).
hubs::TunnelNetSource tunnel_net_of(std::shared_ptr<broker::BrokerState> broker);

// Starts both hubs. The tunnel socket is served only with a broker.
void drive_tunnel_hubs_start(const DaemonHubArgs& args, hubs::DriveHubRoutes routes = {});

}  // namespace vyn::daemon
