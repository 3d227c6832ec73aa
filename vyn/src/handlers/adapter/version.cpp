// `vyn adapter version <OPTION>`: the `[adapter].version` of the option's
// merged manifest.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/cli/groups/adapter_view.hpp"
#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/adapter/definitions.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli {

// Loads the option through the registry and prints one field of the result. A failed load goes to
// env.err and exits with 1, leaving env.out empty for a caller that captures the version.
int adapter_version_command(const AdapterEnv& env, std::string_view option) {
    auto loaded = runtime::registry::registry_load_option(env.adapters, option);
    if (!loaded) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_VERSION_FAIL:{}: {}", option, loaded.error().text()));
        return 1;
    }
    // A reference into `loaded`, which must therefore stay alive until the output is done. In JSON
    // mode the option is repeated as it was given, and the exit code is the one
    // print_json_document returns instead of a fixed 0.
    const std::string& version = loaded->second.adapter.version;
    if (env.json)
        return print_json_document(json_view_document(AdapterVersionJson{std::string(option), version}), *env.out,
                                   *env.err);
    (void)proto::emit_line(*env.out, version);
    return 0;
}

void adapter_action::define_version(Command& cmd) {
    cmd.arg(positional(&Version::option).required().help(adapter_option_help))
        .about(
            "Print a registered adapter's declared version — the `[adapter].version` from its "
            "manifest. Resolves the option's merged view like the other adapter commands; exit 1 "
            "if the adapter is not registered");
}

}  // namespace vyn::cli
