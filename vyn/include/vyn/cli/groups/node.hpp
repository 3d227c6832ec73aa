// The node command group (`vyn node`, alias `vyn daemon`): the daemon's
// foreground run, start, stop, status, the node-tier access roster and its
// rule edits, the coordinator restart and the hidden brain entry. Each
// subcommand's record with its field table, and the group's table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/core/table.hpp"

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
    static constexpr auto fields() {
        return std::tuple{
            field("for", &RuleFields::for_endpoint),
            field("surfaces", &RuleFields::surfaces),
            field("subject_endpoint", &RuleFields::subject_endpoint),
            field("subject_node", &RuleFields::subject_node),
            field("any_of", &RuleFields::any_of),
            field("origin", &RuleFields::origin),
        };
    }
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

// Definitions beside their handlers (handlers/node/).
void define_allow(Command&);
void define_deny(Command&);
void define_remove(Command&);

// handlers/node/access.cpp
int handle_allow(const Allow&, const Invocation&);
int handle_deny(const Deny&, const Invocation&);
int handle_remove(const Remove&, const Invocation&);

inline constexpr CommandTable table{
    row<Allow>("allow", define_allow, handle_allow),
    row<Deny>("deny", define_deny, handle_deny),
    row<Remove>("remove", define_remove, handle_remove),
};
}  // namespace node_access_action

using NodeAccessAction = RecordOf<node_access_action::table>;
using DaemonAccessCmd = NodeAccessAction;

// Adds `allow`, `deny` and `remove` to the `access` command, in that order.
void define_node_access_verbs(Command&);
// True exactly for "allow", "deny" and "remove", byte for byte.
bool is_node_access_action(std::string_view name);
// The rule edit chosen under `vyn node access`; no field is required, so
// only a missing or unknown verb fails.
std::expected<DaemonAccessCmd, ParseError> match_node_access_verb(Matches&);

namespace node_action {
struct Run {
    bool detached = false;  // set by the daemon's own detached launch
    static constexpr auto fields() { return std::tuple{field("detached", &Run::detached)}; }
    bool operator==(const Run&) const = default;
};
struct Start {
    bool operator==(const Start&) const = default;
};
struct Stop {
    bool force = false;
    static constexpr auto fields() { return std::tuple{field("force", &Stop::force)}; }
    bool operator==(const Stop&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
// Absent `action`: the node-tier roster view.
struct Access {
    std::optional<NodeAccessAction> action;
    static constexpr auto fields() {
        return std::tuple{subgroup(&Access::action, node_access_action::table)};
    }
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
    static constexpr auto fields() {
        return std::tuple{
            field("generation", &Brain::generation),
            field("start_reason", &Brain::start_reason),
        };
    }
    bool operator==(const Brain&) const = default;
};

// Definitions beside their handlers (handlers/node/).
void define_run(Command&);
void define_start(Command&);
void define_stop(Command&);
void define_status(Command&);
void define_access(Command&);
void define_refresh(Command&);
void define_brain(Command&);

// handlers/node/
int handle_run(const Run&, const Invocation&);
int handle_start(const Start&, const Invocation&);
int handle_stop(const Stop&, const Invocation&);
int handle_status(const Status&, const Invocation&);
int handle_refresh(const Refresh&, const Invocation&);
// handlers/endpoint/access_views.cpp: the node-tier roster, or the chosen rule edit
int handle_access(const Access&, const Invocation&);
int handle_brain(const Brain&, const Invocation&);

inline constexpr CommandTable table{
    row<Run>("run", define_run, handle_run),
    row<Start>("start", define_start, handle_start),
    row<Stop>("stop", define_stop, handle_stop),
    row<Status>("status", define_status, handle_status),
    row<Access>("access", define_access, handle_access),
    row<Refresh>("refresh", define_refresh, handle_refresh),
    row<Brain>("brain", define_brain, handle_brain),
};
}  // namespace node_action

// The chosen node subcommand, one alternative per subcommand in order.
using NodeAction = RecordOf<node_action::table>;

// What a bare `vyn node` (or `vyn daemon`) runs: `vyn node status`, through
// its own row, so the two can never answer apart.
inline NodeAction node_bare_action() {
    return node_action::Status{};
}

// The record of the subcommand chosen under `vyn node` (or `vyn daemon`).
std::expected<NodeAction, ParseError> node_record_from_matches(Matches&);

namespace command {
// `vyn node`; bare, the node status view.
struct Node {
    std::optional<NodeAction> action;
    static constexpr auto fields() { return std::tuple{subgroup(&Node::action, node_action::table)}; }
};
void define_node(Command&);
}  // namespace command

}  // namespace vyn::cli
