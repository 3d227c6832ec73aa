// The command that mounts the endpoint group. Each subcommand's definition
// lives beside its handler (handlers/endpoint/); the group's rows are its
// table in groups/endpoint.hpp.
#include "vyn/cli/groups/endpoint.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

void add_endpoint_subcommands(Command& cmd) {
    endpoint_action::table.define(cmd);
}

namespace command {

void define_endpoint(Command& cmd) {
    add_endpoint_subcommands(cmd);
    cmd.about("Endpoint operations: list, lifecycle, fork, digest, access")
        .long_about(paragraphs("Endpoint operations: list, lifecycle, fork, digest, access",
                               {"The noun home for per-endpoint verbs (M8 decision 1). Bare `vyn endpoint` "
                                "renders the merged listing — every member subnet's endpoints grouped by "
                                "subnet, this session's own endpoint pinned distinctly at the top."}))
        .for_agents();
}

}  // namespace command

std::expected<EndpointCmd, ParseError> match_endpoint_command(Matches& matches) {
    return endpoint_action::table.read(matches);
}

}  // namespace vyn::cli
