// The grant command group: the subcommands mounted under `vyn grant` (record,
// remove and list consent grants) and the record of the chosen one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

namespace grant_action {
struct Add {
    std::string capability;
    std::string agent;
    std::optional<std::string> qualifier;
    bool operator==(const Add&) const = default;
};
struct Revoke {
    std::string capability;
    std::string agent;
    std::optional<std::string> qualifier;
    bool operator==(const Revoke&) const = default;
};
struct List {
    std::optional<std::string> agent;
    bool operator==(const List&) const = default;
};
}  // namespace grant_action

// The chosen grant subcommand, one alternative per subcommand.
using GrantAction = std::variant<grant_action::Add, grant_action::Revoke, grant_action::List>;

// Adds add, revoke and list to `cmd` (the mounting command sets the help
// texts and whether a subcommand is required).
Command& grant_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool grant_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<GrantAction, ParseError> grant_action_from_matches(Matches& matches);

}  // namespace vyn::cli
