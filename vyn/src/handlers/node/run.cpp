// `vyn node run`: this process becomes the daemon. Kept apart from the other
// node verbs because it pulls in the whole broker, whose headers the broker
// client's do not mix with.
#include "vyn/cli/groups/node.hpp"
#include "vyn/daemon/daemon_run.hpp"

namespace vyn::cli {

int node_action::handle_run(const Run& run, const Invocation&) {
    return daemon::daemon_run_command(run.detached);
}

}  // namespace vyn::cli
