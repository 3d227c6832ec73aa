// The api argument set: the options and subcommands of `vyn api`, the entry
// points that a harness's hooks call.
#pragma once

#include <expected>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

// The record of a parsed `vyn api` line. The set's options and subcommands
// are not defined yet, so no parse yields one.
struct ApiArgs {};

// Adds the set's arguments, its subcommands and the required-subcommand
// settings to `cmd`.
Command& api_args(Command& cmd);

std::expected<ApiArgs, ParseError> api_args_from_matches(Matches& matches);

}  // namespace vyn::cli
