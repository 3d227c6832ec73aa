// The serve command group: the subcommands mounted under `vyn serve` and the
// record of the chosen one.
#pragma once

#include <expected>
#include <string_view>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

// The record of the chosen serve subcommand: one variant per subcommand. The
// group's subcommands are not defined yet, so no parse yields one.
struct ServeAction {};

// Adds the group's subcommands to `cmd` (the mounting command sets the help
// texts and whether a subcommand is required).
Command& serve_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool serve_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<ServeAction, ParseError> serve_action_from_matches(Matches& matches);

}  // namespace vyn::cli
