// The node command group (`vyn node`, alias `vyn daemon`): the daemon's
// foreground run, start, stop, status, the node-tier access roster and its
// rule edits, the coordinator restart and the hidden brain entry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

// The node-wide rule edits under `vyn node access`. Values are kept as
// typed; the handler checks them and who may write node-wide rules.
namespace node_access_action {
struct RuleFields {
    std::optional<std::string> for_endpoint;  // the argument `for`
    std::optional<std::string> surfaces;
    std::optional<std::string> subject_endpoint;
    std::optional<std::string> subject_node;
    std::optional<std::string> any_of;
    std::optional<std::string> origin;
    bool operator==(const RuleFields&) const = default;
};
struct Allow : RuleFields {
    bool operator==(const Allow&) const = default;
};
struct Deny : RuleFields {
    bool operator==(const Deny&) const = default;
};
struct Remove : RuleFields {
    bool operator==(const Remove&) const = default;
};
}  // namespace node_access_action

using NodeAccessAction =
    std::variant<node_access_action::Allow, node_access_action::Deny, node_access_action::Remove>;

namespace node_action {
struct Run {
    bool detached = false;  // set by the daemon's own detached launch
    bool operator==(const Run&) const = default;
};
struct Start {
    bool operator==(const Start&) const = default;
};
struct Stop {
    bool force = false;
    bool operator==(const Stop&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
// Absent `action`: the node-tier roster view.
struct Access {
    std::optional<NodeAccessAction> action;
    bool operator==(const Access&) const = default;
};
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
// The brain child's entry; the daemon stamps both fields, an older daemon
// passes neither and gets the defaults.
struct Brain {
    std::uint64_t generation = 0;
    std::string start_reason = "cold";
    bool operator==(const Brain&) const = default;
};
}  // namespace node_action

// The chosen node subcommand, one alternative per subcommand in order.
using NodeAction = std::variant<node_action::Run, node_action::Start, node_action::Stop, node_action::Status,
                                node_action::Access, node_action::Refresh, node_action::Brain>;

// Adds the seven subcommands to `cmd`; sets nothing on `cmd` itself.
Command& node_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool node_has_subcommand(std::string_view name);

// True exactly for "allow", "deny" and "remove" (the node access actions).
bool is_node_access_action(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<NodeAction, ParseError> node_action_from_matches(Matches& matches);

}  // namespace vyn::cli
