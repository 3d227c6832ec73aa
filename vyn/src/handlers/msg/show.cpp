// `vyn msg show <ID>`: the message in text form, or its JSON view with --json.
#include "vyn/cli/groups/msg.hpp"
#include "vyn/msg/message_show.hpp"

namespace vyn::cli {

int msg_action::handle_show(const Show& show, const Invocation& invocation) {
    return vyn::msg::msg_show(show.id, invocation.json);
}

}  // namespace vyn::cli
