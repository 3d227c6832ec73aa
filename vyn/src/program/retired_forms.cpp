/*
 * Matches raw command-line words, program name included, against retired spellings and returns the
 * text naming the replacement, or nullopt when the line may go on.
 */
#include "vyn/cli/program/retired_forms.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/cli/groups/knock.hpp"

namespace vyn::cli {

std::optional<std::string> knock_retired_flag_check(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    // The search starts after args[0], which exists because of the empty check above.
    auto knock = std::find(args.begin() + 1, args.end(), "knock");
    if (knock == args.end()) return std::nullopt;
    const std::vector<std::string> rest(knock + 1, args.end());
    std::string verb;
    // verb stays empty unless the word after knock is in the action table, so `vyn knock bob
    // --mutual`, with no action called bob, is reported as `vyn knock`.
    if (!rest.empty() && knock_action::table.has(rest.front())) verb = rest.front();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& a = rest[i];
        // Without this skip, `--for --mutual` would be refused although --mutual is only a value
        // there.
        if (a == "--surfaces" || a == "--for" || a == "--subnet" || a == "--monic") {
            ++i;  // that flag's value, whatever it looks like
            continue;
        }
        // Words after -- are not read as flags, so the scan ends here.
        if (a == "--") break;
        if (a != "--mutual" && a != "--one-way") continue;
        std::string guidance =
            verb == "approve" || verb == "new-code"
                ? "an approval and a mint declare no directionality at all — accepting is your own side's "
                  "act. To "
                  "reach them back, knock back: `vyn knock <them> --send-receive`"
                : fmt::format("say {}", a == "--mutual" ? "--send-receive" : "--send-only");
        std::string display = verb.empty() ? "vyn knock" : "vyn knock " + verb;
        return fmt::format(
            "KNOCK_FLAG_RETIRED: `{}` no longer takes {} (retired 2026-08-04, releases#144) — {}. Nothing "
            "was done",
            display, a, guidance);
    }
    return std::nullopt;
}

// The size test guards both index reads. The first two words after the program name must be
// exactly endpoint and run; whatever follows them makes no difference.
std::optional<std::string> endpoint_run_retired(const std::vector<std::string>& args) {
    if (args.size() < 3 || args[1] != "endpoint" || args[2] != "run") return std::nullopt;
    return std::string(
        "ENDPOINT_RUN_RETIRED: `vyn endpoint run` has been retired. Name the step you mean:\n"
        "  vyn endpoint create <new-id>    mint a NEW endpoint (no session yet)\n"
        "  vyn endpoint start <id>         a NEW session on an endpoint that already exists\n"
        "  vyn endpoint resume <id>        its latest session back\n"
        "  vyn endpoint auto-start <id>    replay it at every daemon start (was --save)\n"
        "  vyn go <id>                     take me to it, whatever state it is in\n"
        "A generated `vyn-<id>` launcher still baking the old spelling is stale: regenerate it from the "
        "picker (run "
        "`vyn`, select the endpoint, press `s`).");
}

}  // namespace vyn::cli
