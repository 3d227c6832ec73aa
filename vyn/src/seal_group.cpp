// The seal group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into SealAction below.
#include "vyn/cli/seal_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& seal_subcommands(Command& cmd) { return cmd.group(); }

bool seal_has_subcommand(std::string_view) { return false; }

std::expected<SealAction, ParseError> seal_action_from_matches(Matches& matches) {
    return action_of_undefined_group<SealAction>(matches);
}

}  // namespace vyn::cli
