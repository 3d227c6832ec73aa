// The shell host wired to this daemon: its auto-start and broker socket name,
// the rest-state transition's shell cascade, and the drive and tunnel hubs'
// clears. The launch route never accepts a launch yet (a routed shell is then
// spawned in the calling process with its SHELL_LAUNCH_IN_PROCESS line).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vyn/daemon/lifecycle/rest_state.hpp"
#include "vyn/hubs/drivehub/drive_hub.hpp"
#include "vyn/hubs/shelllink/link_ops.hpp"
#include "vyn/hubs/shellhost/shell_host_env.hpp"

namespace vyn::broker {
struct BrokerState;
}
namespace vyn::hubs {
struct ShellLaunchServeEnv;  // hubs/shellroute/launch_route.hpp
}

namespace vyn::daemon {

hubs::ShellHostEnv shell_host_env();

// `hooks` with its shell cascade reconciling the owner's shells: a suspended
// owner's online shells are closed, an owner back to active gets its offline
// persistent shells relaunched. Adapters are read from `adapters`.
lifecycle::RestHooks rest_hooks_with_shells(lifecycle::RestHooks hooks, const std::filesystem::path& adapters,
                                            hubs::ShellHostEnv env);

// The shell link operations of this home: its adapters, node id and grants,
// and the clients of its drive and tunnel hubs.
hubs::LinkEnv link_env_in(const std::filesystem::path& home);
// What the drive hub's "shell_launch" request needs of this home: its root,
// the instance's resolve and the launch itself.
hubs::ShellLaunchServeEnv shell_launch_serve_env_in(const std::filesystem::path& home);
// The drive hub's routes for this home: a "shell_launch" request is answered
// (ack, then the launch's outcome) by this daemon.
hubs::DriveHubRoutes drive_hub_routes_in(const std::filesystem::path& home);

// The attach observer's start for this home: linked shells from the shell
// records, notices into the endpoints' spools, the shells' attach frames into
// the drive hub.
std::function<std::expected<void, std::string>(std::shared_ptr<broker::BrokerState>)> attach_observer_facility(
    const std::filesystem::path& home);

}  // namespace vyn::daemon
