// The msg group's definitions and the conversion into MsgAction.
#include "vyn/cli/groups/msg.hpp"

#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

Command& msg_subcommands(Command& cmd) {
    return cmd.subcommand(Command("show")
                              .arg(positional("id").required().value_name("ID").help(
                                  "The 8-character (or longer, if it lengthened) short-ID"))
                              .about("Render one message by its short-ID, with its attachment links"));
}

bool msg_has_subcommand(std::string_view name) {
    return name == "show";
}

std::expected<MsgAction, ParseError> msg_action_from_matches(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    auto& [name, m] = *chosen;
    ActionReader r(m);
    if (name == "show") return r.done<MsgAction>(msg_action::Show{r.text("id")});
    return std::unexpected(invalid_subcommand_error(name));
}

}  // namespace vyn::cli
