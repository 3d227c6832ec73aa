// `vyn node run`: this process becomes the daemon. Kept apart from the other
// node verbs because it pulls in the whole broker, whose headers the broker
// client's do not mix with.
#include "vyn/cli/groups/node.hpp"
#include "vyn/daemon/daemon_run.hpp"

namespace vyn::cli {

void node_action::define_run(Command& cmd) {
    cmd.arg(flag(&Run::detached)
                .hidden()
                .help("Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every "
                      "rung so "
                      "the broker FreeConsole()s its own console at startup (the WMI/schtasks "
                      "`start /b` "
                      "rungs otherwise allocate a conhost window). Absent on a human-typed `vyn "
                      "daemon run` "
                      "→ foreground console preserved"))
        .about(
            "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking "
            "until "
            "signalled (the service unit's ExecStart, or manual debugging). Never detaches; for a "
            "background daemon use `start`");
}

int node_action::handle_run(const Run& run, const Invocation&) {
    return daemon::daemon_run_command(run.detached);
}

}  // namespace vyn::cli
