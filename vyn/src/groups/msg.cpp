// The msg group's definitions and readers, and the command that mounts it.
#include "vyn/cli/groups/msg.hpp"

namespace vyn::cli {

namespace msg_action {

void define_show(Command& cmd) {
    cmd.arg(positional(&Show::id).required().value_name("ID").help(
                "The 8-character (or longer, if it lengthened) short-ID"))
        .about("Render one message by its short-ID, with its attachment links");
}

}  // namespace msg_action

namespace command {

void define_msg(Command& cmd) {
    msg_action::table.define(cmd).subcommand_required();
    cmd.about("Read one message back by its short-ID (`vyn msg show <id>`)");
}

}  // namespace command

}  // namespace vyn::cli
