// The endpoint group's definitions. Its subcommands are added here, in the order
// they are listed, with the conversion into EndpointAction below.
#include "vyn/cli/endpoint_group.hpp"

#include "vyn/cli/group_support.hpp"

namespace vyn::cli {

Command& endpoint_subcommands(Command& cmd) { return cmd.group(); }

bool is_endpoint_subcommand(std::string_view) { return false; }

std::expected<EndpointAction, ParseError> endpoint_action_from_matches(Matches& matches) {
    return action_of_undefined_group<EndpointAction>(matches);
}

}  // namespace vyn::cli
