// The adapter group's table, and the command that mounts
// it. The parser validates no value and demands no source for `add`; only
// --gh and --https exclude each other.
// Each command's definition lives beside its handler (handlers/adapter/).
#include "vyn/cli/groups/adapter.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace adapter_service_action {}  // namespace adapter_service_action

namespace adapter_action {}  // namespace adapter_action

namespace command {

void define_adapter(Command& cmd) {
    adapter_action::table.define(cmd).subcommand_required();
    cmd.about("Adapter registration: what this node can drive/launch")
        .long_about(
            paragraphs("Adapter registration: what this node can drive/launch",
                       {"The node-local registered set (one command for harness and shell adapters). Feeds "
                        "creation-time adapter selection, shell discovery, and the self-update ripple."}));
}

}  // namespace command

Command& define_adapter_service_verbs(Command& cmd) {
    return adapter_service_action::table.define(cmd);
}

std::expected<AdapterServiceCmd, ParseError> match_adapter_service_verb(Matches& matches) {
    return adapter_service_action::table.read(matches);
}

std::expected<AdapterAction, ParseError> adapter_record_from_matches(Matches& matches) {
    return adapter_action::table.read(matches);
}

}  // namespace vyn::cli
