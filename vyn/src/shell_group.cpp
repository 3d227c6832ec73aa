// The shell group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into ShellAction below.
#include "vyn/cli/shell_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& shell_subcommands(Command& cmd) { return cmd.group(); }

bool shell_has_subcommand(std::string_view) { return false; }

std::expected<ShellAction, ParseError> shell_action_from_matches(Matches& matches) {
    return action_of_undefined_group<ShellAction>(matches);
}

}  // namespace vyn::cli
