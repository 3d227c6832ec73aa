// The grant group's table, and the command that mounts
// it. Values are kept as typed: the reserved capability ids are
// refused by the handler, not here.
// Each command's definition lives beside its handler (handlers/grant/).
#include "vyn/cli/groups/grant.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace grant_action {}  // namespace grant_action

namespace command {

void define_grant(Command& cmd) {
    grant_action::table.define(cmd).subcommand_required();
    cmd.about("Consent grant store: gated capabilities held on this node")
        .long_about(
            paragraphs("Consent grant store: gated capabilities held on this node",
                       {"Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates "
                        "interactively; `add` is the durable allow-always answer."}));
}

}  // namespace command

std::expected<GrantAction, ParseError> grant_record_from_matches(Matches& matches) {
    return grant_action::table.read(matches);
}

}  // namespace vyn::cli
