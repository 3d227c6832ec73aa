// The msg command group: the subcommands mounted under `vyn msg` (read one
// message back by its short id), their records with their field tables, and
// the group's table.
#pragma once

#include <string>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

namespace msg_action {
struct Show {
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &Show::id)}; }
    bool operator==(const Show&) const = default;
};

// Definitions beside their handlers (handlers/msg/).
void define_show(Command&);

// handlers/msg/
int handle_show(const Show&, const Invocation&);

inline constexpr CommandTable table{
    row<Show>("show", define_show, handle_show),
};
}  // namespace msg_action

// The chosen msg subcommand, one alternative per subcommand.
using MsgAction = RecordOf<msg_action::table>;

namespace command {
struct Msg {
    MsgAction action;
    static constexpr auto fields() { return std::tuple{subgroup(&Msg::action, msg_action::table)}; }
};
void define_msg(Command&);
}  // namespace command

}  // namespace vyn::cli
