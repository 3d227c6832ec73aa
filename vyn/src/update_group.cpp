// The update group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into UpdateAction below.
#include "vyn/cli/update_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& update_subcommands(Command& cmd) { return cmd.group(); }

bool is_update_subcommand(std::string_view) { return false; }

std::expected<UpdateAction, ParseError> update_action_from_matches(Matches& matches) {
    return action_of_undefined_group<UpdateAction>(matches);
}

}  // namespace vyn::cli
