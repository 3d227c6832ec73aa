// The msg command group: the subcommands mounted under `vyn msg` (read one
// message back by its short id), their records, definitions and readers, and
// the group's table.
#pragma once

#include <string>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

namespace msg_action {
struct Show {
    std::string id;
    bool operator==(const Show&) const = default;
};

// groups/msg.cpp
void define_show(Command&);
Show read_show(FieldReader&);

// handlers/msg/
int handle_show(const Show&, const Invocation&);

inline constexpr CommandTable table{
    row<Show>("show", define_show, read_show, handle_show),
};
}  // namespace msg_action

// The chosen msg subcommand, one alternative per subcommand.
using MsgAction = RecordOf<msg_action::table>;

namespace command {
struct Msg {
    MsgAction action;
};
void define_msg(Command&);
Msg read_msg(FieldReader&);
}  // namespace command

}  // namespace vyn::cli
