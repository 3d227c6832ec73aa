// The monic command group, mounted as `vyn endpoint monic`: an endpoint's
// own trigger-and-body notes (list, add, update, remove, clone) and the
// record of the chosen subcommand.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

// `triggers` keeps the raw JSON text; the handler parses it into matchers.
// The body is never an argument: the handler reads it from stdin.
namespace monic_action {
struct List {
    std::optional<std::string> owner;
    bool operator==(const List&) const = default;
};
struct Add {
    std::optional<std::string> target;
    std::optional<std::string> triggers;
    bool batch = false;
    std::optional<std::string> owner;
    bool operator==(const Add&) const = default;
};
struct Update {
    std::optional<std::string> target;
    std::optional<std::string> triggers;
    bool batch = false;
    std::optional<std::string> owner;
    bool operator==(const Update&) const = default;
};
struct Remove {
    std::string target;
    std::optional<std::string> owner;
    bool operator==(const Remove&) const = default;
};
struct Clone {
    std::optional<std::string> target;
    bool all = false;
    std::string from;
    std::optional<std::string> to;
    bool overwrite = false;
    bool operator==(const Clone&) const = default;
};
}  // namespace monic_action

// The chosen monic subcommand, one alternative per subcommand.
using MonicAction = std::variant<monic_action::List, monic_action::Add, monic_action::Update,
                                 monic_action::Remove, monic_action::Clone>;

// Adds list, add, update, remove and clone to `cmd`.
Command& monic_subcommands(Command& cmd);

// True exactly for "list", "add", "update", "remove" and "clone".
bool monic_has_subcommand(std::string_view name);

// Converts the parse result of `endpoint monic` (its chosen subcommand).
std::expected<MonicAction, ParseError> monic_action_from_matches(Matches& matches);

}  // namespace vyn::cli
