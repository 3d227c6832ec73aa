// The knock command group: the subcommands mounted under `vyn knock` (ask
// for access, answer the asks, mint and redeem invite codes) and the record
// of the chosen one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

// Every text is kept as typed: `surfaces` stays the raw comma list or "ALL";
// splitting it and checking the names are the handler's.
namespace knock_action {
struct Send {
    std::string target;
    std::optional<std::string> surfaces;
    std::optional<std::string> for_endpoint;
    bool send_only = false;
    bool send_receive = false;
    bool operator==(const Send&) const = default;
};
struct List {
    std::optional<std::string> for_endpoint;  // the argument `for`
    bool json = false;
    bool operator==(const List&) const = default;
};
struct Approve {
    std::string id;
    std::optional<std::string> surfaces;
    bool approve_requested = false;
    bool admit_node = false;
    std::optional<std::string> monic;
    bool operator==(const Approve&) const = default;
};
struct Deny {
    std::string id;
    bool operator==(const Deny&) const = default;
};
struct NewCode {
    std::optional<std::string> surfaces;
    bool for_node = false;
    bool admit_node = false;
    std::vector<std::string> subnet;  // every --subnet value, split at ",", in order
    std::optional<std::string> monic;
    bool operator==(const NewCode&) const = default;
};
struct Redeem {
    std::string code;
    bool send_only = false;
    bool send_receive = false;
    bool operator==(const Redeem&) const = default;
};
}  // namespace knock_action

// The chosen knock subcommand, one alternative per subcommand.
using KnockAction = std::variant<knock_action::Send, knock_action::List, knock_action::Approve,
                                 knock_action::Deny, knock_action::NewCode, knock_action::Redeem>;

// Adds the six subcommands to `cmd` (the mounting command sets the help
// texts and carries the bare form).
Command& knock_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool knock_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<KnockAction, ParseError> knock_action_from_matches(Matches& matches);

}  // namespace vyn::cli
