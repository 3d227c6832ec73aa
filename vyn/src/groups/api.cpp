// The api group: its options, the extraction of a parsed line into
// `ApiArgs`, the seal verb's sub-verbs, and the command that mounts the
// group. Each verb's definition is beside its body in api/.
#include "vyn/cli/groups/api.hpp"
#include "vyn/cli/api/dispatch.hpp"

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/value_parsers.hpp"

namespace vyn::cli {

void api_verbs_define(Command& cmd) {
    api_verb::table.define(cmd);
}

void api_group_define(Command& cmd) {
    cmd.arg(
           option(&ApiArgs::adapter)
               .help("adapter_name — the calling harness adapter. **Optional**: an explicit `name[:profile]` "
                     "override for adapter dev/iteration. Omitted, `listen` resolves the owning "
                     "adapter/profile at "
                     "bind from the seed's parent pid (host_binaries → active-profile pointer → "
                     "registered_at_ms)"))
        .arg(option(&ApiArgs::manifest)
                 .path()
                 .help("Path to the adapter's runtime manifest (when the command needs it)"));
    api_verbs_define(cmd);
    cmd.subcommand_required();
}

std::expected<ApiSealCommand, ParseError> api_seal_command_extract(Matches& m) {
    return api_seal_verb::table.read(m);
}

std::expected<ApiCommand, ParseError> api_command_extract(Matches& m) {
    return api_verb::table.read(m);
}

std::expected<ApiArgs, ParseError> api_args_extract(Matches& m) {
    return read_record<ApiArgs>(m);
}

namespace api_verb {

int run_seal(const Seal& seal, const Invocation& invocation) {
    return api_seal_verb::table.run(seal.command, invocation);
}

}  // namespace api_verb

namespace command {

void define_api(Command& cmd) {
    api_group_define(cmd);
    cmd.about("Harness-contract inbound surface (hook entry points)")
        .long_about(
            paragraphs("Harness-contract inbound surface (hook entry points)",
                       {"The entry points a harness's hooks fire to keep vyn-core's on-disk state in sync."}))
        .for_agents();
}

int run_api(const Api& api, const Invocation& invocation) {
    return api::api_dispatch(api.args, invocation.json);
}

}  // namespace command

}  // namespace vyn::cli
