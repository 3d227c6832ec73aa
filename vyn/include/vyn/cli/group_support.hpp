// Shared by the command-group definitions: the conversion of a group whose
// subcommands are not defined yet. Such a group parses (its bare form, its
// help) but no command line chooses a subcommand of it.
#pragma once

#include <expected>

#include "vyn/cli/parser.hpp"

namespace vyn::cli {

template <class Action>
std::expected<Action, ParseError> action_of_undefined_group(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    return std::unexpected(invalid_subcommand_error(chosen->first));
}

}  // namespace vyn::cli
