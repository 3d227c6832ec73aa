// The docs command group: its one subcommand `url`.
#pragma once

#include <expected>
#include <string_view>

#include "vyn/cli/core/command.hpp"
#include "vyn/cli/core/parser.hpp"

namespace vyn::cli {

enum class DocsAction { Url };

Command& docs_subcommands(Command& cmd);
bool docs_has_subcommand(std::string_view name);
std::expected<DocsAction, ParseError> read_docs_action(Matches& matches);

}  // namespace vyn::cli
