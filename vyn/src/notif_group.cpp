// The notif group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into NotifAction below.
#include "vyn/cli/notif_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& notif_subcommands(Command& cmd) { return cmd.group(); }

bool notif_has_subcommand(std::string_view) { return false; }

std::expected<NotifAction, ParseError> notif_action_from_matches(Matches& matches) {
    return action_of_undefined_group<NotifAction>(matches);
}

}  // namespace vyn::cli
