// The description group's table. An empty blurb text is a
// value (it clears the blurb), so `set` accepts it.
// Each command's definition lives beside its handler (handlers/endpoint/).
#include "vyn/cli/groups/endpoint_description.hpp"

namespace vyn::cli {

namespace description_action {}  // namespace description_action

void add_description_actions(Command& cmd) {
    description_action::table.define(cmd);
}

bool is_description_action(std::string_view name) {
    return description_action::table.has(name);
}

std::expected<DescriptionCmd, ParseError> match_description_verb(Matches& matches) {
    return description_action::table.read(matches);
}

}  // namespace vyn::cli
