// The node group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into NodeAction below.
#include "vyn/cli/node_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& node_subcommands(Command& cmd) { return cmd.group(); }

// The names are fixed ahead of the definitions: the bare form of the mounting
// command relies on them to give a subcommand name precedence.
bool node_has_subcommand(std::string_view name) {
    for (std::string_view known : {"run", "start", "stop", "status", "access", "refresh", "brain"})
        if (name == known) return true;
    return false;
}

std::expected<NodeAction, ParseError> node_action_from_matches(Matches& matches) {
    return action_of_undefined_group<NodeAction>(matches);
}

}  // namespace vyn::cli
