#pragma once
// Is a daemon running, and bringing one up or down: the liveness probe every
// command asks, `node start` (which also lifts an operator stop), `node stop`
// (service-aware, then the seed socket's stop and its barrier), and the
// auto-start that ordinary commands and api verbs run when they need a daemon.
//
//     if (!daemon_probe_alive()) ...
//     auto up = daemon_autostart_if_needed();      // before a command that needs the daemon
//     if (!up && up.error().kind == DaemonError::Kind::Declined) ... // operator stop stands

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/daemon/service_control.hpp"
#include "vyn/wire/io_error.hpp"

namespace vyn::daemon {

// The daemon's own sockets speak the wire's frames.
using namespace vyn::wire;

struct DaemonError {
    enum class Kind {
        Declined,     // an operator stop stands; nothing was started
        Busy,         // a daemon runs but answers on none of its sockets: every connection is taken
        Starting,     // a daemon holds the home and is still starting: it did not answer within the window
        TimedOut,     // the start window or the stop barrier ran out, or the stop's connect did
        InvalidData,  // the seed socket answered something else than expected
        Failed,       // a launch, service or home error, its text unchanged
    } kind = Kind::Failed;
    std::string message;
    std::string text() const { return message; }
};

inline constexpr std::string_view operator_stop_reason =
    "daemon stopped by operator — vyn node start to resume";
inline constexpr std::string_view start_window_message = "daemon did not come up within the start window";

// The liveness probe's bound: a wedged daemon must not hang every command.
inline constexpr std::chrono::milliseconds probe_bound{2000};
// The least a probe is given while a start runs, even once its window is spent:
// the daemon another command just started gets this long to answer.
inline constexpr std::chrono::milliseconds probe_floor{250};
// A daemon killed a moment ago stops answering before its process has let go
// of the home's guard (its sockets close first, the guard goes some
// milliseconds later): a holder that lets go within this was on its way out,
// and is not taken for a busy daemon.
inline constexpr std::chrono::milliseconds ending_grace{1000};

// Alive exactly when the seed socket of the home answers a ping with "pong"
// within the bound.
bool daemon_probe_alive();
bool daemon_probe_alive_in(const std::filesystem::path& home, std::chrono::milliseconds bound = probe_bound);

// The probe of a sender that needs an op number (cli_op_dealer.hpp): none when
// the daemon does not answer; an answer whose number is none when the daemon
// had none to give (an older daemon, or its block not on disk yet).
struct DaemonPong {
    std::optional<std::uint64_t> cli_op;
};
std::optional<DaemonPong> daemon_probe_cli_op_in(const std::filesystem::path& home,
                                                 std::chrono::milliseconds bound = probe_bound);
// What the daemon that answers said of its own start (LEFT_GROUP_ENDED, …):
// asked by `node start` once a daemon it started answers, so that what the
// daemon did at its start is said where the user started it. None when it
// does not answer.
std::vector<std::string> daemon_start_notes_in(const std::filesystem::path& home,
                                               std::chrono::milliseconds bound = probe_bound);

enum class DaemonStartOutcome { AlreadyRunning, StartedByService, Launched };
enum class DaemonStopOutcome { NotRunning, StoppedByService, Stopped };
enum class AutostartOutcome { Running, Started, Declined };

struct DaemonStart {
    DaemonStartOutcome outcome = DaemonStartOutcome::AlreadyRunning;
    std::string service_kind;  // StartedByService only
};
struct DaemonStop {
    DaemonStopOutcome outcome = DaemonStopOutcome::NotRunning;
    std::string service_kind;  // StoppedByService only
};

// Everything the start and stop paths reach outside themselves, so a test can
// stand in for the daemon, the launcher and the service manager.
struct DaemonControl {
    std::filesystem::path home;  // the operator stop marker and the spawn lock live here
    // The liveness probe, answering within the bound it is given.
    std::function<bool(std::chrono::milliseconds bound)> probe_alive;
    std::function<std::expected<void, std::string>()> launch_detached;
    std::function<std::unique_ptr<ServiceControl>()> service_control;
    std::function<std::expected<void, IoError>()> seed_stop;
    // Waits, within the bound, until the daemon's process has ended (it has let
    // go of the home's single-instance guard); whether it has. Unset: not waited for.
    std::function<bool(std::chrono::milliseconds bound)> wait_exited;
    // How long a stop waits for the process once it no longer answers: its
    // brain and services are gone by then, so what is left is the exit itself.
    std::chrono::milliseconds exit_wait{10000};
    // Whether a daemon that does not answer holds the home all the same, with
    // every connection taken; unset: never.
    std::function<bool()> busy;
    // Whether the daemon that holds the home is still starting (it answers
    // once it is up); unset: never.
    std::function<bool()> starting;
    // Wall-clock time from the moment a start sets out (before its first probe)
    // to its failure: the probes, the spawn lock, the launch and the pauses all
    // count, so that a daemon that accepts and never answers costs one window,
    // not a probe bound per pause.
    std::chrono::milliseconds start_window{5000};
    std::chrono::milliseconds probe_pause{25};
};

// After a stopped daemon has let go of its home: how long the stop waits for
// its process to be ended, and then for its parent to reap it.
inline constexpr std::chrono::milliseconds exit_to_zombie_wait{1000};
inline constexpr std::chrono::milliseconds reap_wait{5000};

// The real control for a home: its seed socket, this executable's detached
// launch, the platform's service manager.
DaemonControl daemon_control_for_home(const std::filesystem::path& home);
// The same for the resolved home.
std::expected<DaemonControl, DaemonError> daemon_control_default();

// 0 nothing to do (alive), 1 start, 2 decline (operator stop stands).
int autostart_route(bool alive, bool operator_stop_standing);

using StartDeadline = std::chrono::steady_clock::time_point;
// Probes every probe_pause until the daemon answers or the deadline passes; each
// probe is bounded by the time left (probe_floor at least, probe_bound at most).
std::expected<void, DaemonError> wait_start_window(const DaemonControl& control, StartDeadline deadline);
// The same with a window that starts now.
std::expected<void, DaemonError> wait_start_window(const DaemonControl& control);
// Lifts the operator stop, then starts a daemon when none answers.
std::expected<DaemonStart, DaemonError> daemon_ensure_running(const DaemonControl& control);
// Answers only once the daemon's process has ended: a stop that returned while
// it still held the home would let a start put a second daemon beside it.
std::expected<DaemonStop, DaemonError> daemon_stop(const DaemonControl& control);
// The wait for the end of a daemon that no longer answers; TimedOut (naming
// the lock file) when the process is still there after exit_wait.
std::expected<void, DaemonError> daemon_wait_exited(const DaemonControl& control);
// Starts through the service when one is installed (falling back to a detached
// launch), else launches; then waits for the start window. Probes nothing first.
std::expected<void, DaemonError> daemon_start_unprobed(const DaemonControl& control);
// Under the spawn lock, so that concurrent commands launch one daemon. A
// daemon that holds the home without answering (busy, not one on its way out)
// is neither declined nor started beside: the Busy error, said once.
std::expected<AutostartOutcome, DaemonError> daemon_autostart(const DaemonControl& control);
// The auto-start, the outcome dropped, except that a standing operator stop is
// the Declined error (text: operator_stop_reason): the caller then does what it
// does when no daemon runs.
std::expected<void, DaemonError> daemon_autostart_if_needed(const DaemonControl& control);
std::expected<void, DaemonError> daemon_autostart_if_needed();

}  // namespace vyn::daemon
