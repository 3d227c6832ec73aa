// The notif group's table, and the command that mounts it.
// Each command's definition lives beside its handler (handlers/notif/).
#include "vyn/cli/groups/notif.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace notif_action {}  // namespace notif_action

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
