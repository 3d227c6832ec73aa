// The endpoint command group: the subcommands mounted under `vyn endpoint`
// and the record of the chosen one. This unit defines `access` (with the
// endpoint access group) and `monic` (with the monic group).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"
#include "vyn/cli/groups/endpoint_access.hpp"
#include "vyn/cli/groups/monic.hpp"

namespace vyn::cli {

namespace endpoint_action {
// `vyn endpoint access`: the roster (optionally scoped or drilled down), or
// a rule edit when `action` is present.
struct Access {
    std::optional<std::string> endpoint;
    std::optional<std::string> endpoint_rules;
    std::optional<std::string> node_rules;
    std::optional<std::string> subnet_rules;
    std::optional<EndpointAccessAction> action;
    bool operator==(const Access&) const = default;
};
// `vyn endpoint monic`: the listing when `action` is absent.
struct Monic {
    std::optional<MonicAction> action;
    bool operator==(const Monic&) const = default;
};
}  // namespace endpoint_action

// The chosen endpoint subcommand.
using EndpointAction = std::variant<endpoint_action::Access, endpoint_action::Monic>;

// Adds the endpoint subcommands to `cmd`; none is required.
Command& endpoint_subcommands(Command& cmd);

// True exactly for the names of the endpoint group's subcommands (the first
// level only: "access allow" is not one).
bool is_endpoint_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<EndpointAction, ParseError> endpoint_action_from_matches(Matches& matches);

}  // namespace vyn::cli
