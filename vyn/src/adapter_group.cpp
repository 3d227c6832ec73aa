// The adapter group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into AdapterAction below.
#include "vyn/cli/adapter_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& adapter_subcommands(Command& cmd) { return cmd.group(); }

bool adapter_has_subcommand(std::string_view) { return false; }

std::expected<AdapterAction, ParseError> adapter_action_from_matches(Matches& matches) {
    return action_of_undefined_group<AdapterAction>(matches);
}

}  // namespace vyn::cli
