// The serve group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into ServeAction below.
#include "vyn/cli/groups/serve.hpp"

#include "vyn/cli/core/reader.hpp"

namespace vyn::cli {

Command& serve_subcommands(Command& cmd) {
    return cmd.group();
}

bool serve_has_subcommand(std::string_view) {
    return false;
}

std::expected<ServeAction, ParseError> serve_action_from_matches(Matches& matches) {
    return action_of_undefined_group<ServeAction>(matches);
}

}  // namespace vyn::cli
