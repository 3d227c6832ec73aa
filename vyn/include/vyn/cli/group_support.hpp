// Shared by the command-group definitions.
//
// Each group lives in its own pair of files, `<group>_group.hpp/.cpp`:
//   - `<group>_subcommands(cmd)` adds the subcommands in their listed order,
//     each written like its table (positional("id").required().help("..."),
//     option("x").value_name("X"), flag("y").conflicts_with("z"), ...);
//   - the `<Group>Action` record has one alternative per subcommand;
//   - `<group>_action_from_matches` converts the chosen subcommand's result
//     (take_required / take_value / take_flag / take_values, in field order);
//   - the name test is true exactly for the subcommand names.
// The mounting top-level command (group_commands.cpp, messaging_commands.cpp)
// already calls `<group>_subcommands` and sets the shown help texts; the
// golden help pages in tests/golden/ are rewritten with VYN_UPDATE_GOLDEN=1
// and reviewed.
//
// Until a group's subcommands are defined it uses the conversion below: the
// group parses (its bare form, its help) but no command line chooses a
// subcommand of it.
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
