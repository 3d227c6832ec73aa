// The subnet group's table, and the command that mounts it.
// The parser validates no value; only --open and --closed exclude each other.
// Each command's definition lives beside its handler (handlers/subnet/).
#include "vyn/cli/groups/subnet.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace subnet_action {}  // namespace subnet_action

namespace command {

void define_subnet(Command& cmd) {
    subnet_action::table.define(cmd);
    cmd.about("Subnet membership: status, create, show-code")
        .long_about(
            paragraphs("Subnet membership: status, create, show-code",
                       {"A subnet is a private group of paired machines — your agents reach each other "
                        "across every member node. Bare `vyn subnet` shows the membership status view."}));
}

}  // namespace command

std::expected<SubnetAction, ParseError> subnet_record_from_matches(Matches& matches) {
    return subnet_action::table.read(matches);
}

}  // namespace vyn::cli
