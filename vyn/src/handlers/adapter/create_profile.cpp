// `vyn adapter create-profile <ADAPTER> <NAME> [--from <file>]`: a local
// profile from a file, from standard input, or empty when standard input is a
// terminal (never waiting for a person to type).
#include <fmt/format.h>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli {

int adapter_create_profile(const AdapterEnv& env, const adapter_action::CreateProfile& create) {
    namespace reg = runtime::registry;
    std::string overlay;
    if (create.from) {
        auto text = reg::read_toml_file(*create.from);
        if (!text) {
            (void)proto::emit_line(*env.err,
                                   fmt::format("ADAPTER_PROFILE_SOURCE:{}: {}", *create.from, text.error().text()));
            return 1;
        }
        overlay = std::move(*text);
    } else if (env.read_stdin) {
        overlay = env.read_stdin().value_or(std::string());
    }
    auto written = reg::registry_write_local_profile(env.adapters, create.adapter, create.name, overlay);
    if (!written) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_PROFILE_CREATE_FAIL:{}:{}: {}", create.adapter,
                                                     create.name, written.error().text()));
        return 1;
    }
    (void)proto::emit_line(*env.err, fmt::format("ADAPTER_PROFILE_CREATED:{}:{} (local)", create.adapter, create.name));
    return 0;
}

void adapter_action::define_create_profile(Command& cmd) {
    cmd.arg(positional(&CreateProfile::adapter).required().help("The parent adapter (must be registered)"))
        .arg(positional(&CreateProfile::name)
                 .required()
                 .help("The local profile name (the `:<profile>` of the composite "
                       "address)"))
        .arg(option(&CreateProfile::from).help("Read the overlay TOML from this file instead of stdin"))
        .about(
            "Create (or overwrite) a **local** profile — a node-local sparse overlay "
            "registered beside the "
            "adapter that survives `adapter add` re-registration. The overlay TOML is "
            "read from `--from "
            "<file>` or piped stdin (empty = a placeholder profile to populate later with "
            "`set-string`). "
            "Refuses a name shadowing a shipped profile, an invalid name, or an overlay "
            "that loosens a "
            "consent floor — nothing is written unless every check passes");
}

}  // namespace vyn::cli
