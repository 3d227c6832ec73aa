// The adapter command group: the subcommands mounted under `vyn adapter` and the
// record of the chosen one.
#pragma once

#include <expected>
#include <string_view>

#include "vyn/cli/command.hpp"
#include "vyn/cli/parser.hpp"

namespace vyn::cli {

// The record of the chosen adapter subcommand: one variant per subcommand. The
// group's subcommands are not defined yet, so no parse yields one.
struct AdapterAction {};

// Adds the group's subcommands to `cmd` (the mounting command sets the help
// texts and whether a subcommand is required).
Command& adapter_subcommands(Command& cmd);

// True exactly for the names of the group's subcommands.
bool adapter_has_subcommand(std::string_view name);

// Converts the group command's parse result (its chosen subcommand).
std::expected<AdapterAction, ParseError> adapter_action_from_matches(Matches& matches);

}  // namespace vyn::cli
