#include <optional>
#include <string>

#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/reporting.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

int capability_command(const runtime::manifest::Manifest* manifest) {
    if (!manifest) {
        (void)proto::emit_line("NO_MANIFEST: capability needs --manifest");
        return 1;
    }
    std::string out;
    for (const auto& type : manifest->adapter.hostable_types)
        out += type + "\n";
    // Standard output gone ends the verb silently.
    if (!out.empty()) (void)sys::write_std(sys::StdStream::Out, out);
    return 0;
}

std::optional<std::string> hint_for_message(const runtime::manifest::Manifest& manifest,
                                            const std::optional<std::string>& session_id,
                                            std::string_view message) {
    return adapter_hint_pick(manifest, session_id.value_or(""), message);
}

std::string_view hint_mode_word(HintMode mode) {
    return mode == HintMode::Teaser ? "teaser" : "full";
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_capability(Command& cmd) {
    cmd.about("Print the adapter's declared capability (`hostable_types`)");
}

}  // namespace vyn::cli::api_verb
