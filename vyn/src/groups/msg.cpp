// The msg group's table, and the command that mounts it.
// Each command's definition lives beside its handler (handlers/msg/).
#include "vyn/cli/groups/msg.hpp"

namespace vyn::cli {

namespace msg_action {}  // namespace msg_action

namespace command {

void define_msg(Command& cmd) {
    msg_action::table.define(cmd).subcommand_required();
    cmd.about("Read one message back by its short-ID (`vyn msg show <id>`)");
}

}  // namespace command

}  // namespace vyn::cli
