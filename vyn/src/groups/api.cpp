// The api argument set and the command that mounts it. Its options and
// verbs are added here as they are built.
#include "vyn/cli/groups/api.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli::command {

void define_api(Command& cmd) {
    api_verb::table.define(cmd).subcommand_required();
    cmd.about("Harness-contract inbound surface (hook entry points)")
        .long_about(
            paragraphs("Harness-contract inbound surface (hook entry points)",
                       {"The entry points a harness's hooks fire to keep vyn-core's on-disk state in sync."}))
        .for_agents();
}

Api read_api(FieldReader& r) {
    // With no verb defined, reading ends in the parser's refusal.
    r.action(api_verb::table);
    return {};
}

}  // namespace vyn::cli::command
