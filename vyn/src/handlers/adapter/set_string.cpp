// `vyn adapter set-string <ADAPTER:PROFILE> <KEY> <VALUE>`: a text value in a
// local profile's `[strings]`; shipped content is never written.
#include <fmt/format.h>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/strings.hpp"

namespace vyn::cli {

int adapter_set_string(const AdapterEnv& env, const adapter_action::SetString& set) {
    namespace reg = runtime::registry;
    const reg::AdapterOption target = reg::split_adapter_option(set.option);
    if (!target.profile) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_STRING_NO_TARGET:{}: set-string needs a "
                                                     "<adapter>:<profile> local target (create-profile first)",
                                                     set.option));
        return 2;
    }
    auto done = reg::registry_set_string(env.adapters, target.adapter, *target.profile, set.key, set.value);
    if (!done) {
        (void)proto::emit_line(
            *env.err, fmt::format("ADAPTER_STRING_SET_FAIL:{}:{}: {}", set.option, set.key, done.error().text()));
        return 1;
    }
    (void)proto::emit_line(*env.err, fmt::format("ADAPTER_STRING_SET:{}:{}", set.option, set.key));
    return 0;
}

void adapter_action::define_set_string(Command& cmd) {
    cmd.arg(positional(&SetString::option)
                .required()
                .help("`<adapter>:<profile>` — the local profile to edit"))
        .arg(positional(&SetString::key).required().help("Dot-separated key path into `[strings]`"))
        .arg(positional(&SetString::value).required().help("The string value to store"))
        .about(
            "Set a `[strings]` dot-path on a **local** profile (`<adapter>:<profile>`). Sugar over "
            "editing the overlay file; refuses a shipped profile and a bare option (a local target "
            "is "
            "required — `create-profile` first)");
}

}  // namespace vyn::cli
