// The notif group's definitions and readers, and the command that mounts it.
#include "vyn/cli/groups/notif.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace notif_action {

void define_list(Command& cmd) {
    cmd.arg(option(&List::subnet).help("Limit to one subnet"))
        .about("List notifications (all member subnets, or one)");
}

void define_dismiss(Command& cmd) {
    cmd.arg(positional(&Dismiss::notif_id).required().help("The notif id (as shown by `vyn notif list`)"))
        .about("Dismiss (ack) a notification by id — latches, replicates subnet-wide");
}

}  // namespace notif_action

namespace command {

void define_notif(Command& cmd) {
    notif_action::table.define(cmd).subcommand_required();
    cmd.about("Inspect and acknowledge notifications")
        .long_about(paragraphs("Inspect and acknowledge notifications",
                               {"Dismissal is the explicit ack — it latches and replicates subnet-wide."}));
}

}  // namespace command

std::expected<NotifAction, ParseError> notif_record_from_matches(Matches& matches) {
    return notif_action::table.read(matches);
}

}  // namespace vyn::cli
