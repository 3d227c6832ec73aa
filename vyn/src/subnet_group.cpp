// The subnet group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into SubnetAction below.
#include "vyn/cli/subnet_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& subnet_subcommands(Command& cmd) { return cmd.group(); }

bool is_subnet_subcommand(std::string_view) { return false; }

std::expected<SubnetAction, ParseError> subnet_action_from_matches(Matches& matches) {
    return action_of_undefined_group<SubnetAction>(matches);
}

}  // namespace vyn::cli
