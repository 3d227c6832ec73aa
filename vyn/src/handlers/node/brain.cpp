// `vyn node brain`: the brain process the daemon's supervisor starts. Kept
// apart from the other node verbs because it pulls in the daemon's side.
#include "vyn/cli/groups/node.hpp"
#include "vyn/daemon/brainproc/brain_entry.hpp"

namespace vyn::cli {

int node_action::handle_brain(const Brain& brain, const Invocation&) {
    return daemon::node_brain_entry(brain.generation, brain.start_reason);
}

}  // namespace vyn::cli
