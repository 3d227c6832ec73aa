// The msg command group: the subcommands mounted under `vyn msg` (read one
// message back by its short id) and the record of the chosen one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

namespace msg_action {
struct Show {
    std::string id;
    bool operator==(const Show&) const = default;
};
}  // namespace msg_action

// The chosen msg subcommand, one alternative per subcommand.
using MsgAction = std::variant<msg_action::Show>;

// Adds show to `cmd` (the mounting command sets the help texts and whether a
// subcommand is required).
Command& msg_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool msg_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<MsgAction, ParseError> msg_action_from_matches(Matches& matches);

}  // namespace vyn::cli
