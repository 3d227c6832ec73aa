// The shell command group: the subcommands mounted under `vyn shell` (mint,
// list, rename, drive and tear down owned shell instances) and the record of
// the chosen one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

// Every subcommand is owner-scoped: `owner` absent means the handler finds
// the owner from the calling session.
namespace shell_action {
struct Spawn {
    std::string adapter;
    std::optional<std::string> alias;
    std::optional<std::string> owner;
    bool operator==(const Spawn&) const = default;
};
struct List {
    std::optional<std::string> owner;
    bool operator==(const List&) const = default;
};
struct Teardown {
    std::string shell_ref;
    std::optional<std::string> owner;
    bool operator==(const Teardown&) const = default;
};
struct Rename {
    std::string shell_ref;
    std::string alias;
    std::optional<std::string> owner;
    bool operator==(const Rename&) const = default;
};
struct Cmd {
    std::string shell_ref;
    std::vector<std::string> op;  // the capability op, then its arguments
    std::optional<std::string> owner;
    bool operator==(const Cmd&) const = default;
};
struct Drive {
    std::string shell_ref;
    std::string drive_type;
    std::string payload;
    std::optional<std::string> owner;
    bool operator==(const Drive&) const = default;
};
struct Tunnel {
    std::string shell_ref;
    std::string direction;
    std::optional<std::string> owner;
    bool operator==(const Tunnel&) const = default;
};
struct Send {
    std::string shell_ref;
    std::optional<std::string> text;
    std::optional<std::filesystem::path> file;  // as typed, not resolved
    std::optional<std::string> owner;
    bool operator==(const Send&) const = default;
};
struct Relink {
    std::string shell_ref;
    std::optional<std::string> owner;
    bool force = false;
    bool operator==(const Relink&) const = default;
};
}  // namespace shell_action

// The chosen shell subcommand, one alternative per subcommand.
using ShellAction = std::variant<shell_action::Spawn, shell_action::List, shell_action::Teardown,
                                 shell_action::Rename, shell_action::Cmd, shell_action::Drive,
                                 shell_action::Tunnel, shell_action::Send, shell_action::Relink>;

// Adds the nine subcommands to `cmd` (the mounting command sets the help
// texts and whether a subcommand is required).
Command& shell_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool shell_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<ShellAction, ParseError> shell_action_from_matches(Matches& matches);

}  // namespace vyn::cli
