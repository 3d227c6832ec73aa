// The seal command group: the subcommands mounted under `vyn seal` (mint a
// seal, enrol the platform authenticator) and the record of the chosen one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

namespace seal_action {
struct Mint {
    std::optional<std::string> minter;
    std::optional<std::string> subnet;
    bool from_shortform = false;  // set by the short-form dispatch, which records the outcome
    bool operator==(const Mint&) const = default;
};
struct EnrollAuthenticator {
    std::optional<std::string> endpoint;
    std::optional<std::string> subnet;
    bool operator==(const EnrollAuthenticator&) const = default;
};
}  // namespace seal_action

// The chosen seal subcommand, one alternative per subcommand.
using SealAction = std::variant<seal_action::Mint, seal_action::EnrollAuthenticator>;

// Adds mint and enroll-authenticator to `cmd` (the mounting command sets the
// help texts and whether a subcommand is required).
Command& seal_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool seal_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<SealAction, ParseError> seal_action_from_matches(Matches& matches);

}  // namespace vyn::cli
