#include "vyn/cli/handlers/msg/show.hpp"

#include <variant>

#include "vyn/msg/message_show.hpp"

namespace vyn::cli {

int run_msg_command(const command::Msg& msg, bool json) {
    return std::visit([&](const msg_action::Show& show) { return vyn::msg::msg_show(show.id, json); },
                      msg.action);
}

}  // namespace vyn::cli
