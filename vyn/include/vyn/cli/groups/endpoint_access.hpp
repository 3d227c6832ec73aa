// The endpoint access group, mounted as `vyn endpoint access`: edits of one
// endpoint's access rule chain (allow, deny, remove, revoke, open) and the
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

// `endpoint` is always the endpoint whose chain is edited; `node` is the
// positional node of allow/revoke, `subject_node` the subject of --node.
// Values are kept as typed: surface names, node keys and the origin class
// are checked by the handler.
namespace endpoint_access_action {
// The subject and surface fields shared by allow, deny and remove.
struct RuleFields {
    std::string endpoint;
    std::optional<std::string> surfaces;
    std::optional<std::string> subject_endpoint;
    std::optional<std::string> subject_node;
    std::optional<std::string> any_of;
    std::optional<std::string> origin;
    bool admit_node = false;
    bool operator==(const RuleFields&) const = default;
};
struct Allow : RuleFields {
    std::optional<std::string> node;
    bool operator==(const Allow&) const = default;
};
struct Deny : RuleFields {
    bool operator==(const Deny&) const = default;
};
struct Remove : RuleFields {
    bool operator==(const Remove&) const = default;
};
struct Revoke {
    std::string endpoint;
    std::string node;
    bool operator==(const Revoke&) const = default;
};
struct Open {
    std::string endpoint;
    bool operator==(const Open&) const = default;
};
}  // namespace endpoint_access_action

// The chosen endpoint access subcommand, one alternative per subcommand.
using EndpointAccessAction =
    std::variant<endpoint_access_action::Allow, endpoint_access_action::Deny, endpoint_access_action::Remove,
                 endpoint_access_action::Revoke, endpoint_access_action::Open>;

// Adds allow, deny, remove, revoke and open to `cmd`.
Command& endpoint_access_subcommands(Command& cmd);

// True exactly for "allow", "deny", "remove", "revoke" and "open".
bool endpoint_access_has_subcommand(std::string_view name);

// Converts the parse result of `endpoint access` (its chosen subcommand).
std::expected<EndpointAccessAction, ParseError> endpoint_access_action_from_matches(Matches& matches);

}  // namespace vyn::cli
