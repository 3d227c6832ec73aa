// The grant group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into GrantAction below.
#include "vyn/cli/grant_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& grant_subcommands(Command& cmd) { return cmd.group(); }

bool grant_has_subcommand(std::string_view) { return false; }

std::expected<GrantAction, ParseError> grant_action_from_matches(Matches& matches) {
    return action_of_undefined_group<GrantAction>(matches);
}

}  // namespace vyn::cli
