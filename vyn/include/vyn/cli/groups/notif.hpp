// The notif command group: the subcommands mounted under `vyn notif` (list
// and dismiss notifications) and the record of the chosen one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

namespace notif_action {
struct List {
    std::optional<std::string> subnet;
    bool operator==(const List&) const = default;
};
struct Dismiss {
    std::string notif_id;
    bool operator==(const Dismiss&) const = default;
};
}  // namespace notif_action

// The chosen notif subcommand, one alternative per subcommand.
using NotifAction = std::variant<notif_action::List, notif_action::Dismiss>;

// Adds list and dismiss to `cmd` (the mounting command sets the help texts
// and whether a subcommand is required).
Command& notif_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool notif_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<NotifAction, ParseError> notif_action_from_matches(Matches& matches);

}  // namespace vyn::cli
