// `vyn node run`: this process becomes the daemon. Kept apart from the other
// node verbs because it pulls in the whole broker, whose headers the broker
// client's do not mix with.
#include "vyn/cli/handlers/node/stop.hpp"
#include "vyn/daemon/daemon_run.hpp"

namespace vyn::cli {

int run_node_run(bool detached) {
    return daemon::daemon_run_command(detached);
}

}  // namespace vyn::cli
