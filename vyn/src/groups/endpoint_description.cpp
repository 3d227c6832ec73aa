// The description group's definitions and readers. An empty blurb text is a
// value (it clears the blurb), so `set` accepts it.
#include "vyn/cli/groups/endpoint_description.hpp"

namespace vyn::cli {

namespace description_action {

void define_set(Command& cmd) {
    cmd.arg(positional(&Set::text).required().help("The blurb text (\"\" clears)"))
        .arg(option(&Set::id).help("Which local endpoint (auto-detected from the session if omitted)"))
        .about(
            "Author this endpoint's blurb (the agent refines its own at runtime; an empty string clears it "
            "back to the node-config seed)");
}

void define_show(Command& cmd) {
    cmd.arg(positional(&Show::id).help("The local endpoint id (auto-detected if omitted)"))
        .about("Show a local endpoint's authored blurb (the bare `description` view)");
}

}  // namespace description_action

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
