// `vyn update adapters [names]`: the adapter update run under the update group.
#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/update.hpp"
#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/adapter/update.hpp"
#include "vyn/cli/handlers/update/update_pieces.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli {

// The adapter commands' own update run, against this process's registry.
int run_adapter_update(const std::optional<std::string>& names, std::string_view core_version, bool allow_unsigned) {
    // The sinks are declared before the environment built from them, so they are destroyed after
    // it. Descriptor 1 is standard output.
    proto::FdSink out(1);
    proto::StderrSink err;
    AdapterEnv env = adapter_env_of_process(false, out, err);
    // Set on this local environment after it is built, so the flag lasts for this call only and
    // nothing is written back.
    env.allow_unsigned = allow_unsigned;
    // An empty adapter registry path is taken to mean that no home directory was found. The run
    // stops with 1 before the update command is reached, and a failed write of the message is
    // ignored because the exit code already carries the result.
    if (env.adapters.empty()) {
        (void)proto::emit_line(err, "ADAPTER_FAIL: no home directory for the adapter registry");
        return 1;
    }
    return adapter_update_command(env, release_hooks_of_process(), names, core_version);
}

// The names stay one optional comma-separated string here and are passed on unsplit, so leaving
// them out remains distinct from naming some.
void update_action::define_adapters(Command& cmd) {
    cmd.arg(positional(&Adapters::names)
                .help("Adapters to update, comma-separated (e.g. `pilot-vyn,other`). Omit to "
                      "sweep every release-shipped adapter"))
        .arg(flag(&Adapters::allow_unsigned)
                 .help("Install a release of an adapter whose manifest names no "
                       "`signing_key`, unchecked, for this one run (without it such a release "
                       "is refused before anything is fetched)"))
        .about(
            "Update release-shipped adapters (an alias of `vyn adapter update`, which "
            "also stays). With no "
            "names, every release-shipped adapter is swept; with names (comma-separated), "
            "exactly those. "
            "Names are validated before anything updates, one adapter's failure never "
            "stops the rest, and "
            "a summary line reports each outcome");
}

int update_action::handle_adapters(const Adapters& adapters, const Invocation&) {
    return run_adapter_update(adapters.names, RUNNING_CORE_VERSION, adapters.allow_unsigned);
}

}  // namespace vyn::cli
