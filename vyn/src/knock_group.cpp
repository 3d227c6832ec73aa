// The knock group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into KnockAction below.
#include "vyn/cli/knock_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& knock_subcommands(Command& cmd) { return cmd.group(); }

// The names are fixed ahead of the definitions: the bare form of the mounting
// command relies on them to give a subcommand name precedence.
bool knock_has_subcommand(std::string_view name) {
    for (std::string_view known : {"send", "list", "approve", "deny", "new-code", "redeem"})
        if (name == known) return true;
    return false;
}

std::expected<KnockAction, ParseError> knock_action_from_matches(Matches& matches) {
    return action_of_undefined_group<KnockAction>(matches);
}

}  // namespace vyn::cli
