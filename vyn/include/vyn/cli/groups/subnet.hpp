// The subnet command group: this node's subnet memberships (status, create,
// pairing code, join, leave, prune, revoke, detach, attach, notify) and the
// record of the chosen subcommand.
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

// Names, codes, node identities and bodies are free text for the handlers.
namespace subnet_action {
struct Status {
    std::optional<std::string> name;
    bool nodes = false;
    bool operator==(const Status&) const = default;
};
struct Create {
    std::string name;
    bool open = false;
    bool closed = false;
    bool operator==(const Create&) const = default;
};
struct ShowCode {
    std::optional<std::string> name;
    bool operator==(const ShowCode&) const = default;
};
struct Join {
    std::optional<std::string> name;
    std::optional<std::string> code;  // a secret: never shown in a parse error
    bool verbose = false;
    bool operator==(const Join&) const = default;
};
struct Leave {
    std::string name;
    bool operator==(const Leave&) const = default;
};
struct Prune {
    std::string node;
    bool operator==(const Prune&) const = default;
};
struct Revoke {
    std::vector<std::string> nodes;  // at least one
    bool force_rotate_seed = false;
    bool operator==(const Revoke&) const = default;
};
struct Detach {
    std::string name;
    bool save = false;
    bool operator==(const Detach&) const = default;
};
struct Attach {
    std::string name;
    bool save = false;
    bool operator==(const Attach&) const = default;
};
struct Notify {
    std::optional<std::string> body;
    std::optional<std::string> target;
    std::optional<std::string> from;
    bool operator==(const Notify&) const = default;
};
}  // namespace subnet_action

// The chosen subnet subcommand, one alternative per subcommand in order.
using SubnetAction =
    std::variant<subnet_action::Status, subnet_action::Create, subnet_action::ShowCode, subnet_action::Join,
                 subnet_action::Leave, subnet_action::Prune, subnet_action::Revoke, subnet_action::Detach,
                 subnet_action::Attach, subnet_action::Notify>;

// Adds the ten subcommands to `cmd`; sets nothing on `cmd` itself.
Command& subnet_subcommands(Command& cmd);

// True exactly for the ten subcommand names (byte for byte).
bool is_subnet_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<SubnetAction, ParseError> subnet_action_from_matches(Matches& matches);

}  // namespace vyn::cli
