// `vyn adapter get-string <OPTION> <KEY>`: one `[strings]` value. A text is
// printed raw (it is data, never run); any other value as compact JSON.
#include <fmt/format.h>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/adapter/definitions.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/strings.hpp"

namespace vyn::cli {

int adapter_get_string(const AdapterEnv& env, const adapter_action::GetString& get) {
    namespace reg = runtime::registry;
    auto value = reg::registry_get_string(env.adapters, get.option, get.key, *env.err);
    if (!value) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_STRING_FAIL:{}: {}", get.option, value.error().text()));
        return 1;
    }
    if (!*value) {
        (void)proto::emit_line(*env.err,
                               fmt::format("ADAPTER_STRING_UNSET:{}: no value at '{}'", get.option, get.key));
        return 1;
    }
    std::string text = reg::string_value_text(**value).value_or(reg::string_value_json(**value).value_or(""));
    (void)env.out->write_all(text + "\n");
    return 0;
}

void adapter_action::define_get_string(Command& cmd) {
    cmd.arg(positional(&GetString::option).required().help(adapter_option_help))
        .arg(positional(&GetString::key)
                 .required()
                 .help("Dot-separated key path into `[strings]` (e.g. `hook.additionalContext`)"))
        .about(
            "Read a `[strings]` dot-path from an adapter option's merged view (`<adapter>[:profile] "
            "<key.path>`). Resolves through the profile overlay like every other consumer; prints "
            "the "
            "value (strings raw, else JSON). Exit 1 if the key is unset. Strings are **data** — "
            "never "
            "executed");
}

}  // namespace vyn::cli
