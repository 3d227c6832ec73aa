// The knock command group: the subcommands mounted under `vyn knock` and the
// record of the chosen one.
#pragma once

#include <expected>
#include <string_view>

#include "vyn/cli/command.hpp"
#include "vyn/cli/parser.hpp"

namespace vyn::cli {

// The record of the chosen knock subcommand: one variant per subcommand. The
// group's subcommands are not defined yet, so no parse yields one.
struct KnockAction {};

// Adds the group's subcommands to `cmd` (the mounting command sets the help
// texts and whether a subcommand is required).
Command& knock_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool knock_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<KnockAction, ParseError> knock_action_from_matches(Matches& matches);

}  // namespace vyn::cli
