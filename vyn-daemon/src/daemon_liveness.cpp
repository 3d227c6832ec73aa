#include "vyn/daemon/daemon_liveness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/daemon_run.hpp"
#include "vyn/daemon/launch_rungs.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/daemon/startup_files.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/lock_file.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process_watch.hpp"

namespace vyn::daemon {

namespace {

DaemonError failed(std::string message) {
    return DaemonError{DaemonError::Kind::Failed, std::move(message)};
}

DaemonError from_io(const IoError& error) {
    switch (error.kind) {
        case IoError::Kind::TimedOut:
            return DaemonError{DaemonError::Kind::TimedOut, error.text()};
        case IoError::Kind::InvalidData:
            return DaemonError{DaemonError::Kind::InvalidData, error.text()};
        default:
            return failed(error.text());
    }
}

std::chrono::milliseconds probe_bound_until(StartDeadline deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(left, probe_floor, probe_bound);
}

StartDeadline deadline_of(const DaemonControl& control) {
    return std::chrono::steady_clock::now() + control.start_window;
}

void emit_declined() {
    proto::emit_line(fmt::format("DAEMON_START_DECLINED: {}", operator_stop_reason));
}

// Launches a detached daemon, or starts the service when one is installed
// (falling back to a launch), then waits for it. The service's kind when the
// service started it.
std::expected<std::optional<std::string>, DaemonError> start_something(const DaemonControl& control,
                                                                       bool service_installed,
                                                                       ServiceControl& service,
                                                                       StartDeadline deadline) {
    if (service_installed) {
        if (auto started = service.start(); started) {
            if (auto up = wait_start_window(control, deadline); !up) return std::unexpected(up.error());
            return service.kind();
        } else {
            proto::emit_line(
                fmt::format("DAEMON_SERVICE_START_FALLBACK: {} — starting a manual daemon", started.error()));
        }
    }
    if (auto launched = control.launch_detached(); !launched)
        return std::unexpected(failed(launched.error()));
    if (auto up = wait_start_window(control, deadline); !up) return std::unexpected(up.error());
    return std::nullopt;
}

// The daemon's process as its pid file names it. Its parent reaps it some
// while after it has exited (an init that reaps on its own schedule takes
// seconds), and until then its id stays taken: a stop that answered at the
// exit would leave it beside the daemon the next start brings up.
std::shared_ptr<sys::ProcessWatch> daemon_process_watch(const std::filesystem::path& home) {
    std::string text = sys::read_file_bounded(daemon_pid_path_in(home), 64).value_or("");
    std::erase_if(text, [](char c) { return c < '0' || c > '9'; });
    if (text.empty() || text.size() > 9) return nullptr;
    const auto pid = static_cast<sys::Pid>(std::stoul(text));
    if (!sys::pid_in_range(pid) || pid == sys::current_pid()) return nullptr;
    return std::make_shared<sys::ProcessWatch>(pid);
}

// Once the guard is let go, the process it named is gone within moments; a
// process that goes on running is not that daemon (a pid file left by one
// that died, its id given to another since), and is not waited for.
void wait_daemon_reaped(const sys::ProcessWatch& watch) {
    if (!watch.wait_gone(exit_to_zombie_wait)) return;
    if (watch.wait_reaped(reap_wait)) return;
    proto::emit_line(fmt::format("DAEMON_STOP_WARN: the daemon's process (pid {}) has ended but its parent has "
                                 "not reaped it after {} ms — its id stays taken until it does",
                                 watch.pid(), reap_wait.count()));
}

}  // namespace

bool daemon_probe_alive_in(const std::filesystem::path& home, std::chrono::milliseconds bound) {
    return seed_ping_bounded(daemon_socket_name_in(home, DaemonSocket::Seed), bound).has_value();
}

std::optional<DaemonPong> daemon_probe_cli_op_in(const std::filesystem::path& home,
                                                 std::chrono::milliseconds bound) {
    auto pong = seed_ping_cli_op_bounded(daemon_socket_name_in(home, DaemonSocket::Seed), bound);
    if (!pong) return std::nullopt;
    return DaemonPong{*pong};
}

std::vector<std::string> daemon_start_notes_in(const std::filesystem::path& home, std::chrono::milliseconds bound) {
    auto notes = seed_ping_start_notes_bounded(daemon_socket_name_in(home, DaemonSocket::Seed), bound);
    return notes ? std::move(*notes) : std::vector<std::string>{};
}

bool daemon_probe_alive() {
    auto home = store::home_dir();
    return home && daemon_probe_alive_in(*home);
}

DaemonControl daemon_control_for_home(const std::filesystem::path& home) {
    DaemonControl control;
    control.home = home;
    control.probe_alive = [home](std::chrono::milliseconds bound) {
        return daemon_probe_alive_in(home, bound);
    };
    // The daemon would refuse these at once, after the command had waited out
    // the whole start window for it: refused here, the start names the file.
    control.launch_detached = [home]() -> std::expected<void, std::string> {
        if (auto refused = daemon_startup_file_refusal(home)) return std::unexpected(*refused);
        return daemon_launch_detached();
    };
    control.service_control = [] { return service_control_new(); };
    // Watched from before the stop is asked, so the wait after it follows
    // that very process.
    auto watched = std::make_shared<std::shared_ptr<sys::ProcessWatch>>();
    control.seed_stop = [name = daemon_socket_name_in(home, DaemonSocket::Seed), home, watched] {
        *watched = daemon_process_watch(home);
        return seed_stop(name);
    };
    control.wait_exited = [home, watched](std::chrono::milliseconds bound) {
        auto watch = *watched ? *watched : daemon_process_watch(home);
        if (!daemon_instance_guard_wait_released(home, bound)) return false;
        if (watch) wait_daemon_reaped(*watch);
        return true;
    };
    control.starting = [home] { return daemon_starting_in(home); };
    control.busy = [home] {
        if (daemon_stopping_in(home) || !daemon_instance_guard_held(home)) return false;
        return !daemon_instance_guard_wait_released(home, ending_grace);
    };
    return control;
}

std::expected<DaemonControl, DaemonError> daemon_control_default() {
    auto home = store::home_dir();
    if (!home) return std::unexpected(failed(home.error().text()));
    return daemon_control_for_home(*home);
}

int autostart_route(bool alive, bool operator_stop_standing) {
    if (alive) return 0;
    return operator_stop_standing ? 2 : 1;
}

std::expected<void, DaemonError> wait_start_window(const DaemonControl& control, StartDeadline deadline) {
    for (;;) {
        if (control.probe_alive(probe_bound_until(deadline))) return {};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // The last pause ends at the deadline, and one more probe follows it.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(control.probe_pause, deadline - now));
    }
    return std::unexpected(DaemonError{DaemonError::Kind::TimedOut, std::string(start_window_message)});
}

std::expected<void, DaemonError> wait_start_window(const DaemonControl& control) {
    return wait_start_window(control, deadline_of(control));
}

std::expected<DaemonStart, DaemonError> daemon_ensure_running(const DaemonControl& control) {
    if (auto cleared = store::operator_stop_clear_in(control.home); !cleared)
        proto::emit_line(fmt::format("DAEMON_INHIBIT_CLEAR_WARN: {}", cleared.error().text()));
    const auto deadline = deadline_of(control);
    auto service = control.service_control();
    const bool alive = control.probe_alive(probe_bound_until(deadline));
    const bool installed = service->installed();
    if (daemon_start_route(alive, installed) == DaemonStartRoute::AlreadyRunning) return DaemonStart{};
    // A daemon on its way out still holds the home: the new one is started
    // once it has ended, never beside it.
    if (!alive && control.wait_exited && daemon_stopping_in(control.home))
        if (auto exited = daemon_wait_exited(control); !exited) return std::unexpected(exited.error());
    auto started = start_something(control, installed, *service, deadline);
    if (!started) return std::unexpected(started.error());
    if (*started) return DaemonStart{DaemonStartOutcome::StartedByService, std::move(**started)};
    return DaemonStart{DaemonStartOutcome::Launched, {}};
}

std::expected<DaemonStop, DaemonError> daemon_stop(const DaemonControl& control) {
    auto service = control.service_control();
    const bool alive = control.probe_alive(probe_bound);
    const bool installed = service->installed();
    const bool active = installed && service->active();
    switch (stop_route(alive, installed, active)) {
        case StopRoute::Service:
            if (auto stopped = service->stop(); !stopped) return std::unexpected(failed(stopped.error()));
            return DaemonStop{DaemonStopOutcome::StoppedByService, service->kind()};
        case StopRoute::SeedSocket:
            if (auto stopped = control.seed_stop(); !stopped) {
                // Another stop got there first: the daemon closed this
                // connection on its way out. That is no failure to stop it,
                // once it has gone; a busy daemon closing it is one.
                const auto kind = stopped.error().kind;
                const bool closed = kind == IoError::Kind::ConnectionReset || kind == IoError::Kind::UnexpectedEof ||
                                    kind == IoError::Kind::BrokenPipe || kind == IoError::Kind::ConnectionRefused ||
                                    kind == IoError::Kind::NotFound;
                if (!closed || !control.wait_exited || (control.busy && control.busy()))
                    return std::unexpected(from_io(stopped.error()));
                if (auto exited = daemon_wait_exited(control); !exited) return std::unexpected(exited.error());
                return DaemonStop{};
            }
            if (auto exited = daemon_wait_exited(control); !exited) return std::unexpected(exited.error());
            return DaemonStop{DaemonStopOutcome::Stopped, {}};
        case StopRoute::Nothing:
            break;
    }
    return DaemonStop{};
}

std::expected<void, DaemonError> daemon_wait_exited(const DaemonControl& control) {
    if (!control.wait_exited || control.wait_exited(control.exit_wait)) return {};
    return std::unexpected(DaemonError{
        DaemonError::Kind::TimedOut,
        fmt::format("the daemon stopped answering but its process still holds {} after {} ms — it has not exited",
                    daemon_instance_lock_path_in(control.home).string(), control.exit_wait.count())});
}

namespace {

std::expected<void, DaemonError> start_unprobed_until(const DaemonControl& control, StartDeadline deadline) {
    auto service = control.service_control();
    auto started = start_something(control, service->installed(), *service, deadline);
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace

std::expected<void, DaemonError> daemon_start_unprobed(const DaemonControl& control) {
    return start_unprobed_until(control, deadline_of(control));
}

std::expected<AutostartOutcome, DaemonError> daemon_autostart(const DaemonControl& control) {
    // One window for the whole start: a daemon that takes connections and never
    // answers makes every probe run to its bound, and the command must still end.
    const auto deadline = deadline_of(control);
    auto route = autostart_route(control.probe_alive(probe_bound_until(deadline)),
                                 store::operator_stop_standing_in(control.home));
    if (route == 0) return AutostartOutcome::Running;
    // A daemon started a moment ago (by another command, or again after it
    // died) holds the home before it answers: waited for as for one this
    // command starts, in the same window. The look for a busy one waits a
    // moment for the home to be let go: one that took it an instant before
    // it marked its start has marked it by then.
    auto starting = [&] { return control.starting && control.starting(); };
    bool started = starting();
    if (!started && control.busy && control.busy()) {
        if (!starting()) {
            const std::string busy = daemon_busy_text(control.home);
            proto::emit_line(fmt::format("DAEMON_BUSY: {}", busy));
            return std::unexpected(DaemonError{DaemonError::Kind::Busy, busy});
        }
        started = true;
    }
    if (started) {
        if (wait_start_window(control, deadline)) return AutostartOutcome::Running;
        const std::string text = daemon_starting_text(control.home);
        proto::emit_line(fmt::format("DAEMON_STARTING: {}", text));
        return std::unexpected(DaemonError{DaemonError::Kind::Starting, text});
    }
    if (route == 2) {
        emit_declined();
        return AutostartOutcome::Declined;
    }
    // The re-check under the lock lets a command that waited for it find the
    // daemon that the lock's previous holder started.
    auto lock = store::spawn_lock_acquire_in(control.home);
    if (!lock)
        proto::emit_line(
            fmt::format("DAEMON_SPAWN_LOCK_WARN: {} — spawning unserialized", lock.error().text()));
    route = autostart_route(control.probe_alive(probe_bound_until(deadline)),
                            store::operator_stop_standing_in(control.home));
    if (route == 0) return AutostartOutcome::Running;
    if (route == 2) {
        emit_declined();
        return AutostartOutcome::Declined;
    }
    proto::emit_line("DAEMON_AUTOSTART: no daemon and no standing operator stop — starting one");
    if (auto started = start_unprobed_until(control, deadline); !started)
        return std::unexpected(started.error());
    return AutostartOutcome::Started;
}

std::expected<void, DaemonError> daemon_autostart_if_needed(const DaemonControl& control) {
    auto outcome = daemon_autostart(control);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == AutostartOutcome::Declined)
        return std::unexpected(DaemonError{DaemonError::Kind::Declined, std::string(operator_stop_reason)});
    return {};
}

std::expected<void, DaemonError> daemon_autostart_if_needed() {
    auto control = daemon_control_default();
    if (!control) return std::unexpected(control.error());
    return daemon_autostart_if_needed(*control);
}

}  // namespace vyn::daemon
