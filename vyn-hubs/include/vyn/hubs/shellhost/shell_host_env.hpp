// What the shell host reaches outside itself: the daemon's auto-start and
// broker socket, the drive hub's launch route and the hubs' clears, the
// diagnostic sink and the liveness test. The daemon (the composition root)
// fills it; tests stand in for any of it. A service left empty behaves as the
// hubs do before they are built: the route never accepts a launch and the
// clears do nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/store/liveness_probe.hpp"

namespace vyn::hubs {

// What the daemon's drive hub answered to a launch it was asked for.
struct LaunchRouteOutcome {
    enum class Kind { NotAccepted, Unanswered, Failed, Indeterminate, Launched };
    Kind kind = Kind::NotAccepted;
    std::string text;       // every kind but Launched
    std::uint32_t pid = 0;  // Launched
};

struct ShellHostEnv {
    // Makes sure a daemon runs; the error's text otherwise (an operator stop
    // gives "daemon stopped by operator — vyn node start to resume").
    std::function<std::expected<void, std::string>()> ensure_daemon;
    // The broker socket's name.
    std::function<std::expected<std::string, std::string>()> broker_socket;
    // Asks the daemon's drive hub to launch (owner, shell) under the root.
    std::function<LaunchRouteOutcome(std::string_view owner, std::string_view shell,
                                     const std::filesystem::path& root)>
        launch_route;
    std::function<void(std::string_view owner, std::string_view shell)> drive_clear;
    std::function<void(std::string_view owner, std::string_view shell)> tunnel_clear;
    // One diagnostic line; standard error when empty.
    std::function<void(std::string_view line)> emit;
    // The liveness of a recorded launch; the machine's process table when null.
    store::LivenessProbe probe = nullptr;
    // The bound on each wait of a broker connection (the pump's "applied",
    // the spawn's reply).
    std::uint32_t broker_read_deadline_ms = 30'000;
};

// Makes sure a daemon runs, then names its broker socket; the failing
// step's text otherwise ("daemon start: …", "broker connect: …").
std::expected<std::string, std::string> shell_host_broker_up(const ShellHostEnv& env);

// The env's line sink, or standard error.
void shell_host_emit(const ShellHostEnv& env, std::string_view line);
sys::ProcessLiveness shell_host_liveness(const ShellHostEnv& env, std::uint32_t pid,
                                         std::optional<std::uint64_t> stamp);

}  // namespace vyn::hubs
