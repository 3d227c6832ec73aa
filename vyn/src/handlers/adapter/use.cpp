// `vyn adapter use <TARGET> [--clear]`: the active-profile pointer of the host
// binaries an adapter option serves.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/resolve/resolve.hpp"

namespace vyn::cli {

// Clearing and setting are separate paths that each return their own exit code. Confirmations go
// to env.out and failures to env.err, so a script can capture the result without the errors.
int adapter_use(const AdapterEnv& env, const adapter_action::Use& use) {
    namespace res = runtime::resolve;
    if (use.clear) {
        // The result tells two cases apart: an error means the pointer could not be dropped, while
        // a list, possibly empty, names the pointers that were.
        auto dropped = res::adapter_use_clear(env.adapters, use.target);
        if (!dropped) {
            // The pointer file exists but cannot be changed: saying nothing was
            // set would be false.
            (void)proto::emit_line(*env.err, fmt::format("Could not clear the active-profile pointer for '{}': {}",
                                                         use.target, dropped.error().text()));
            return 1;
        }
        // Finding nothing to clear is no failure; it gets its own message and still exits with 0.
        if (dropped->empty())
            (void)proto::emit_line(*env.out, fmt::format("No active-profile pointer was set for '{}'.", use.target));
        else
            (void)proto::emit_line(*env.out, fmt::format("Cleared the active-profile pointer for {} ({}).",
                                                         use.target, fmt::join(*dropped, ", ")));
        return 0;
    }
    // On success this holds the names the pointer now covers; with a and b the message ends in
    // "for: a, b."
    auto set = res::adapter_use(env.adapters, use.target);
    if (!set) {
        (void)proto::emit_line(*env.err, fmt::format("Could not set '{}' active: {}", use.target, set.error().text()));
        return 1;
    }
    (void)proto::emit_line(*env.out,
                           fmt::format("{} is now the active profile for: {}.", use.target, fmt::join(*set, ", ")));
    return 0;
}

void adapter_action::define_use(Command& cmd) {
    // The target is required in both modes. `--clear` takes no value of its own but changes what
    // is done with this argument, so clearing every pointer at once cannot be expressed.
    cmd.arg(positional(&Use::target)
                .required()
                .help("`<adapter>[:profile]` to make active — or, with "
                      "`--clear`, the `<adapter>` or host `<binary>` "
                      "whose pointer to drop"))
        .arg(flag(&Use::clear).help("Clear the pointer for `target` instead of setting it"))
        .about(
            "Set or clear the **active-profile pointer** — the default `<adapter>[:profile]` a "
            "harness "
            "session binds to when no `--adapter` is given. `vyn adapter use <adapter>[:profile]` "
            "points "
            "every host binary the adapter declares at it (run once per host binary you support); "
            "`--clear <adapter|binary>` drops the pointer (resolution falls back to the "
            "freshest-registered adapter). Never changed by install or update");
}

}  // namespace vyn::cli
