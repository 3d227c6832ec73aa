// `vyn node start`: the daemon brought up (through its service when one is
// installed), with one line that says how, after what the daemon said of its
// own start.
#include <fmt/format.h>

#include "vyn/cli/groups/node.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli {

void node_action::define_start(Command& cmd) {
    cmd.about(
        "Ensure the daemon is up in the background (idempotent, "
        "service-aware): a registered OS service is driven "
        "via its manager, else a detached daemon is spawned. "
        "Non-blocking. Also LIFTS a standing operator stop — "
        "this is how a stopped daemon comes back");
}

int node_action::handle_start(const Start&, const Invocation&) {
    auto control = daemon::daemon_control_default();
    auto started =
        control ? daemon::daemon_ensure_running(*control)
                : std::expected<daemon::DaemonStart, daemon::DaemonError>(std::unexpected(control.error()));
    if (!started) {
        proto::emit_line(fmt::format("DAEMON_START_FAIL: {}", started.error().text()));
        return 1;
    }
    // What the daemon it brought up did at its start (the groups a crashed
    // daemon left, ended; a `daemon-groups` it cannot use) is said here too,
    // not only in the daemon's log. The daemon tells it: this command ends
    // nothing itself, so it can never end a new daemon's groups.
    if (started->outcome != daemon::DaemonStartOutcome::AlreadyRunning)
        for (const auto& note : daemon::daemon_start_notes_in(control->home))
            proto::emit_line(note);
    switch (started->outcome) {
        case daemon::DaemonStartOutcome::AlreadyRunning:
            proto::emit_line("DAEMON_ALREADY_RUNNING");
            break;
        case daemon::DaemonStartOutcome::StartedByService:
            proto::emit_line(fmt::format("DAEMON_STARTED (via {})", started->service_kind));
            break;
        case daemon::DaemonStartOutcome::Launched:
            proto::emit_line("DAEMON_STARTED");
            break;
    }
    return 0;
}

}  // namespace vyn::cli
