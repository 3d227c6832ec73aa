// The msg group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into MsgAction below.
#include "vyn/cli/msg_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& msg_subcommands(Command& cmd) {
    return cmd.group();
}

bool msg_has_subcommand(std::string_view) {
    return false;
}

std::expected<MsgAction, ParseError> msg_action_from_matches(Matches& matches) {
    return action_of_undefined_group<MsgAction>(matches);
}

}  // namespace vyn::cli
