// The node group's table, and the command that mounts it.
// Two of its argument lists are written by the program itself (the detached
// launch and the brain spawn), which is why `--detached` and `brain` are
// hidden.
// Each command's definition lives beside its handler (handlers/node/).
#include "vyn/cli/groups/node.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/value_parsers.hpp"

namespace vyn::cli {

namespace node_access_action {}  // namespace node_access_action

namespace node_action {}  // namespace node_action

namespace command {

void define_node(Command& cmd) {
    node_action::table.define(cmd);
    cmd.about("The per-machine supervisor: run, stop, or status")
        .long_about(paragraphs("The per-machine supervisor: run, stop, or status",
                               {"Bare `vyn node` renders the node status view — daemon state, member "
                                "subnets, local endpoints (M8 "
                                "decision 25).",
                                "`vyn daemon` is the deprecated alias of this command; prefer `vyn node`. "
                                "Both spellings parse to the "
                                "identical command, subcommand for subcommand. The alias is not scheduled "
                                "for removal: installed OS "
                                "service units and scheduled-task rungs on every deployed machine already "
                                "carry `vyn daemon run`, and "
                                "renaming the verb does not rewrite them, so removal is blocked on an "
                                "install-artifact migration."}))
        .visible_alias("daemon");
}

}  // namespace command

void define_node_access_verbs(Command& cmd) {
    node_access_action::table.define(cmd);
}

bool is_node_access_action(std::string_view name) {
    return node_access_action::table.has(name);
}

std::expected<DaemonAccessCmd, ParseError> match_node_access_verb(Matches& matches) {
    return node_access_action::table.read(matches);
}

std::expected<NodeAction, ParseError> node_record_from_matches(Matches& matches) {
    return node_action::table.read(matches);
}

}  // namespace vyn::cli
