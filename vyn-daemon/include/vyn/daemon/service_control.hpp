// Is the daemon managed by an operating-system service that can be started
// and stopped? Here that service is a systemd user unit, asked through
// `systemctl --user`; where there is no user manager, no service is managed.
// Used by node start, stop, status and run, and by the autostart.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vyn/sys/spawn.hpp"

namespace vyn::daemon {

// The unit that starts the daemon at logon (registered outside this program).
inline constexpr std::string_view daemon_unit_name = "vyn-core-daemon.service";

class ServiceControl {
  public:
    virtual ~ServiceControl() = default;
    virtual bool installed() = 0;
    virtual bool active() = 0;
    virtual std::expected<void, std::string> start() = 0;
    virtual std::expected<void, std::string> stop() = 0;
    virtual std::string kind() = 0;
    // A detail line shown when no service is installed.
    virtual std::optional<std::string> note() = 0;
};

inline bool service_control_installed(ServiceControl& sc) {
    return sc.installed();
}
inline bool service_control_active(ServiceControl& sc) {
    return sc.active();
}
inline std::expected<void, std::string> service_control_start(ServiceControl& sc) {
    return sc.start();
}
inline std::expected<void, std::string> service_control_stop(ServiceControl& sc) {
    return sc.stop();
}
inline std::string service_control_kind(ServiceControl& sc) {
    return sc.kind();
}
inline std::optional<std::string> service_control_note(ServiceControl& sc) {
    return sc.note();
}

// Runs a program to its end with its output captured; tests pass their own.
using CommandRunner = std::function<std::expected<sys::CapturedRun, std::error_code>(
    const std::string& program, const std::vector<std::string>& args)>;

// The platform's service control, a fresh object on each call.
std::unique_ptr<ServiceControl> service_control_new(CommandRunner runner = sys::run_captured);

// The at-logon unit's start command: the value of its first ExecStart= line
// in the unit text, trimmed; none when there is no such line.
std::optional<std::string> logon_task_action_from_unit(std::string_view unit_text);

// A legacy registration: a bare "daemon run" without "--detached" (and not
// "daemon start"), letter case ignored.
bool logon_task_action_is_stale(std::string_view action);

// The note for an enabled at-logon unit with the given start command.
std::string logon_task_note(const std::optional<std::string>& action);

// What starting the daemon has to do: nothing (one answers), start the
// installed service, or launch one by hand.
enum class DaemonStartRoute { AlreadyRunning = 0, ViaService = 1, Manual = 2 };
enum class StopRoute { Nothing = 0, Service = 1, SeedSocket = 2 };
DaemonStartRoute daemon_start_route(bool daemon_running, bool service_installed);
StopRoute stop_route(bool daemon_alive, bool service_installed, bool service_active);

}  // namespace vyn::daemon
