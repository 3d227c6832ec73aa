// `vyn adapter hints <OPTION>`: the keyword hints of the option's merged
// manifest, so a profile's overlay is what shows.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>

#include "vyn/cli/groups/adapter_view.hpp"
#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/adapter/definitions.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli {

int adapter_hints_command(const AdapterEnv& env, std::string_view option) {
    auto loaded = runtime::registry::registry_load_option(env.adapters, option);
    if (!loaded) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_HINTS_FAIL:{}: {}", option, loaded.error().text()));
        return 1;
    }
    const auto& hints = loaded->second.hints;
    if (env.json) {
        AdapterHintsJson view{std::string(option), {}};
        for (const auto& hint : hints) view.hints.push_back(AdapterHintJson{hint.keywords, hint.text, hint.regex});
        return print_json_document(json_view_document(view), *env.out, *env.err);
    }
    std::string text;
    for (const auto& hint : hints)
        text += proto::escape_line(fmt::format("[{}] {}", fmt::join(hint.keywords, ", "), hint.text));
    (void)env.out->write_all(text);
    return 0;
}

void adapter_action::define_hints(Command& cmd) {
    cmd.arg(positional(&Hints::option).required().help(adapter_option_help))
        .about(
            "Print a registered adapter's declared `[[hints]]` — for each, the keywords that fire "
            "it and the text it surfaces. This is the command a shell-hint teaser names: the "
            "teaser tells an agent that a hint exists, and this shows the text without "
            "instantiating anything. Resolves the option's merged view, so a profile's overlay is "
            "what prints");
}

}  // namespace vyn::cli
