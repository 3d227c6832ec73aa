// `vyn node stop`: refused for an endpoint's caller and, without --force,
// while the daemon hosts live sessions; else the daemon stopped (through its
// service when one is installed), with the operator-stop marker left behind.
#include "vyn/cli/handlers/node/stop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "vyn/cli/groups/node.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/daemon_run.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

using proto::emit_line;

// Wall-clock time as whole milliseconds since the system clock's epoch; 1.5 s after it gives 1500.
// The value is handed to the broker connection in `hosted_session_refs`.
std::uint64_t now_unix_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// The sessions the running daemon hosts; empty when no daemon answers or the
// broker cannot be asked.
std::vector<HostedSessionRef> hosted_session_refs(const std::filesystem::path& home) {
    // The probe comes first so that a home without a live daemon returns before any connection is
    // tried. Each failed step below also ends in an empty list, so callers must read empty as "no
    // sessions known", not as proof that none exist.
    if (!daemon::daemon_probe_alive_in(home)) return {};
    auto client = wire::broker_connect(daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker),
                                       now_unix_ms());
    if (!client) return {};
    auto sessions = wire::broker_sessions(*client);
    if (!sessions) return {};
    // Only the endpoint and the pid are kept: the endpoint is what refusals print, the pid is what
    // `caller_endpoint_evidence` matches against the caller's ancestry.
    std::vector<HostedSessionRef> out;
    for (const auto& s : *sessions)
        out.push_back(HostedSessionRef{s.endpoint, s.pid});
    return out;
}

// Looks for signs that the command was launched from inside an endpoint. Environment variables are
// tried before the process tree, so they can identify a caller even when `hosted` is empty. No
// match gives nullopt, which `broker_stop_guard` takes as permission to go on.
std::optional<CallerEvidence> caller_endpoint_evidence(const std::vector<HostedSessionRef>& hosted,
                                                       const std::vector<std::uint32_t>& ancestry) {
    for (const char* name : {"QAV_SESSION_ID", "VYN_AGENT_ID", "VYN_ENDPOINT_ID"}) {
        auto value = sys::env_var(name);
        // A variable that is set but empty counts as unset. The evidence carries the variable's
        // name, not its value.
        if (value && !value->empty()) return CallerEvidence{CallerEvidence::Kind::EnvVar, name};
    }
    // Ancestry is the outer loop, so the earliest matching pid in `ancestry` decides, whatever the
    // order of `hosted`. With ancestry {40, 30} and sessions A at 30 and B at 40, the result is B.
    // Sessions with no pid can never match.
    for (std::uint32_t pid : ancestry)
        for (const auto& s : hosted)
            if (s.pid && *s.pid == pid)
                return CallerEvidence{CallerEvidence::Kind::HostedSession, s.endpoint};
    return std::nullopt;
}

// Returns the refusal text, or nullopt to let the stop proceed. The evidence alone decides;
// `hosted_ids` only shapes the wording. There is no force parameter, which keeps the message's
// claim that no flag overrides it true.
std::optional<std::string> broker_stop_guard(const std::optional<CallerEvidence>& evidence,
                                             const std::vector<std::string>& hosted_ids) {
    if (!evidence) return std::nullopt;
    // The list can be empty although evidence exists, for instance when an environment variable
    // matched but no daemon answered. The text then speaks of the broker in general; with ids a
    // and b it says "all 2" and ends in "a, b".
    std::string consequence =
        hosted_ids.empty()
            ? std::string("this would stop the broker that hosts every vyn-hosted endpoint on this node")
            : fmt::format(
                  "this would kill the running session(s) of all {} vyn-hosted endpoint(s) on this node, "
                  "including your own: {}",
                  hosted_ids.size(), fmt::join(hosted_ids, ", "));
    return fmt::format(
        "a broker-stopping command is never run by an vyn endpoint ({}). {}. No flag overrides this, "
        "`--force` included. {}",
        describe_identity_source(*evidence), consequence, identity_source_remedy(*evidence));
}

std::optional<std::string> hosted_sessions_refusal(const std::vector<std::string>& hosted_ids, bool force) {
    // Either condition is enough to proceed: nothing known to be hosted, or the operator accepting
    // the loss through `--force`.
    if (hosted_ids.empty() || force) return std::nullopt;
    return fmt::format(
        "the daemon is hosting {} live session(s) that stopping would kill: {}. Re-run with `vyn node stop "
        "--force` to stop anyway — they come back on the next `vyn node start` — or leave the daemon "
        "running.",
        hosted_ids.size(), fmt::join(hosted_ids, ", "));
}

void node_action::define_stop(Command& cmd) {
    // Binds the flag to `Stop::force`, which `handle_stop` passes to `hosted_sessions_refusal`.
    // The help strings repeat behaviour and message text defined elsewhere, so a change there has
    // to be carried over here by hand.
    cmd.arg(flag(&Stop::force)
                .help("Stop even when the daemon hosts live sessions (which the stop kills). "
                      "Without it, a daemon with live hosted sessions refuses and names them"))
        .about(
            "Stop the daemon (service-aware: a managed service is stopped via its manager so it does "
            "not "
            "auto-restart-fight; else a graceful IPC stop). Refuses with a warning if it hosts live "
            "sessions (they would be killed) — pass --force to stop anyway. The stop STICKS: "
            "implicit "
            "auto-start (the `vyn api` anchor every harness hook shares) declines to bring the "
            "daemon back "
            "and prints \"daemon stopped by operator — vyn node start to resume\", until you "
            "explicitly "
            "run `vyn node start` (or an update applies and restarts it by design)");
}

// Exit codes: 0 when the daemon was stopped or was not running, 1 when an operation failed or the
// daemon is busy, 3 when a guard refused. Both guards run before the marker is touched, so a
// refused stop leaves no trace in the home.
int node_action::handle_stop(const Stop& stop, const Invocation&) {
    auto control = daemon::daemon_control_default();
    if (!control) {
        emit_line(fmt::format("DAEMON_STOP_FAIL: {}", control.error().text()));
        return 1;
    }
    // One snapshot feeds both guards, so their messages name the same sessions.
    const auto hosted = hosted_session_refs(control->home);
    std::vector<std::string> hosted_ids;
    for (const auto& s : hosted)
        hosted_ids.push_back(s.endpoint);
    // Must stay ahead of the `--force` check: an endpoint's caller is turned away here whether or
    // not the flag was given.
    if (auto refusal =
            broker_stop_guard(caller_endpoint_evidence(hosted, sys::process_ancestry()), hosted_ids)) {
        emit_line(fmt::format("DAEMON_STOP_REFUSED: {}", *refusal));
        return 3;
    }
    if (auto refusal = hosted_sessions_refusal(hosted_ids, stop.force)) {
        emit_line(fmt::format("DAEMON_STOP_REFUSED: {}", *refusal));
        return 3;
    }
    // Read before the marker is set, since afterwards it could not be told whether an earlier stop
    // had already left one. The busy branch below needs that answer.
    const bool was_marked = store::operator_stop_standing_in(control->home);
    // Set ahead of the stop so that an implicit start arriving while the daemon goes down already
    // finds the marker. Failing to write it only warns, and the stop still goes ahead.
    if (auto marked = store::operator_stop_set_in(control->home); !marked)
        emit_line(fmt::format("DAEMON_STOP_INHIBIT_WARN: {} — implicit api calls may respawn the daemon",
                              marked.error().text()));
    auto stopped = daemon::daemon_stop(*control);
    if (!stopped) {
        emit_line(fmt::format("DAEMON_STOP_FAIL: {}", stopped.error().text()));
        return 1;
    }
    switch (stopped->outcome) {
        case daemon::DaemonStopOutcome::NotRunning:
            // No answer on the sockets is not a stopped daemon while one still
            // holds the home's single-instance guard: it is either on its way
            // out from an earlier stop, which this one waits for, or busy.
            if (daemon::daemon_stopping_in(control->home)) {
                // Once the wait succeeds, control falls through to the not-running message and
                // exit code 0, the same ending as when no daemon was there at all.
                if (auto exited = daemon::daemon_wait_exited(*control); !exited) {
                    emit_line(fmt::format("DAEMON_STOP_FAIL: {}", exited.error().text()));
                    return 1;
                }
            } else if (daemon::daemon_instance_guard_held(control->home)) {
                // Nothing was stopped: the mark set above would only make the
                // next command decline to start a daemon that still runs.
                if (!was_marked) (void)store::operator_stop_clear_in(control->home);
                // Reached when the guard is held but no stop is in progress. A marker from an
                // earlier operator stop survives this branch; only one newly added by this call is
                // removed.
                emit_line("DAEMON_BUSY: " + daemon::daemon_busy_text(control->home));
                return 1;
            }
            // The marker stays in place here too, so stopping an already stopped daemon still
            // holds back implicit starts.
            emit_line("DAEMON_NOT_RUNNING (already stopped)");
            break;
        case daemon::DaemonStopOutcome::StoppedByService:
            emit_line(fmt::format("DAEMON_STOPPED (via {})", stopped->service_kind));
            break;
        case daemon::DaemonStopOutcome::Stopped:
            emit_line("DAEMON_STOPPED");
            break;
    }
    return 0;
}

}  // namespace vyn::cli
