// `vyn node brain`: the brain process the daemon's supervisor starts. Kept
// apart from the other node verbs because it pulls in the daemon's side.
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/value_parsers.hpp"
#include "vyn/cli/groups/node.hpp"
#include "vyn/daemon/brainproc/brain_entry.hpp"

namespace vyn::cli {

void node_action::define_brain(Command& cmd) {
    cmd.arg(option(&Brain::generation)
                .default_value("0")
                .value_parser(u64_value())
                .help("Broker-owned generation counter for this brain instance (KH-2.4)"))
        .arg(option(&Brain::start_reason)
                 .default_value("cold")
                 .help("Why the broker spawned this brain: `cold` | `crash` | `update` "
                       "(parsed leniently — "
                       "an unknown value defaults to `cold`)"))
        .about(
            "Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) "
            "spawns + supervises "
            "this; it connects to the broker over the local IPC, signals ready, and "
            "idles. Not for direct "
            "user invocation")
        .long_about(paragraphs("Hidden (ADR-0018 D1): the brain child process. The broker "
                               "(`daemon run`) spawns + supervises "
                               "this; it connects to the broker over the local IPC, signals "
                               "ready, and idles. Not for direct "
                               "user invocation",
                               {"The broker stamps `--generation`/`--start-reason` at spawn "
                                "(ADR-0018 V2 generation custody + "
                                "the Q4 update-vs-crash discriminator). Both are "
                                "**defaulted** so an older broker that spawns "
                                "this brain with the bare old argv still parses (generation "
                                "0 / `cold`) — the new-brain × "
                                "old-broker N-1 steady state (KH-2.3 handoff-argv-compat)."}))
        .hidden();
}

int node_action::handle_brain(const Brain& brain, const Invocation&) {
    return daemon::node_brain_entry(brain.generation, brain.start_reason);
}

}  // namespace vyn::cli
