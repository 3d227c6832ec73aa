// The shell group's table, in their listed order, and the
// command that mounts it. Vocabulary checks of `cmd` and `drive` are the
// handler's.
// Each command's definition lives beside its handler (handlers/shell/).
#include "vyn/cli/groups/shell.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace shell_action {}  // namespace shell_action

namespace command {

void define_shell(Command& cmd) {
    shell_action::table.define(cmd).subcommand_required();
    cmd.about("Shell instances: mint, list, drive, tear down owned surfaces")
        .long_about(paragraphs("Shell instances: mint, list, drive, tear down owned surfaces",
                               {"The driven surfaces this agent owns. `spawn` MINTS a new instance identity "
                                "(`<adapter>-<n>`) — it is "
                                "not the online switch; bringing an existing offline instance back is "
                                "`relink` / `persistent` / wake."}))
        .for_agents();
}

}  // namespace command

std::expected<ShellAction, ParseError> shell_record_from_matches(Matches& matches) {
    return shell_action::table.read(matches);
}

}  // namespace vyn::cli
