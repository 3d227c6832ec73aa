// `vyn msg show <ID>`: the message in text form, or its JSON view with --json.
#include "vyn/cli/groups/msg.hpp"
#include "vyn/msg/message_show.hpp"

namespace vyn::cli {

void msg_action::define_show(Command& cmd) {
    cmd.arg(positional(&Show::id).required().value_name("ID").help(
                "The 8-character (or longer, if it lengthened) short-ID"))
        .about("Render one message by its short-ID, with its attachment links");
}

int msg_action::handle_show(const Show& show, const Invocation& invocation) {
    return vyn::msg::msg_show(show.id, invocation.json);
}

}  // namespace vyn::cli
