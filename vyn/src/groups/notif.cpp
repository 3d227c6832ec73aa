// The notif group's definitions and the conversion into NotifAction.
#include "vyn/cli/groups/notif.hpp"

#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

Command& notif_subcommands(Command& cmd) {
    return cmd
        .subcommand(Command("list")
                        .arg(option("subnet").help("Limit to one subnet"))
                        .about("List notifications (all member subnets, or one)"))
        .subcommand(
            Command("dismiss")
                .arg(positional("notif_id").required().help("The notif id (as shown by `vyn notif list`)"))
                .about("Dismiss (ack) a notification by id — latches, replicates subnet-wide"));
}

bool notif_has_subcommand(std::string_view name) {
    return name == "list" || name == "dismiss";
}

std::expected<NotifAction, ParseError> notif_action_from_matches(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "list") return r.done<NotifAction>(notif_action::List{r.optional_text("subnet")});
    if (name == "dismiss") return r.done<NotifAction>(notif_action::Dismiss{r.text("notif_id")});
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace vyn::cli
