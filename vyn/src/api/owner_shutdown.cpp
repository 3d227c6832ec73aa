#include <fmt/format.h>

#include "vyn/cli/api/link_verbs.hpp"
#include "vyn/cli/api/definitions.hpp"

namespace vyn::cli::api {

int owner_shutdown_command(std::string_view id, std::string_view token, const LinkVerbEnv& env) {
    auto linked = resolve_link("OWNER_SHUTDOWN_REFUSED", id, token, env);
    if (!linked) return 1;
    auto node = env.node_id();
    if (!node) {
        env.line(fmt::format("OWNER_SHUTDOWN_REFUSED:{}: no node identity — no grant can exist", linked->shell));
        return 1;
    }
    // Fail-closed: only a grant authored from the shell's manifest lets it through.
    if (!env.shutdown_granted(linked->shell, *node)) {
        env.line(fmt::format("OWNER_SHUTDOWN_REFUSED:{}: can_shutdown not granted — the shell manifest's "
                             "can_shutdown flag is the only authoring path (no escalation)",
                             linked->shell));
        return 1;
    }
    auto shift = env.suspend_owner(linked->owner);
    if (!shift) {
        env.line(fmt::format("OWNER_SHUTDOWN_FAIL:{}: {}", linked->owner, shift.error()));
        return 1;
    }
    if (!*shift) {
        env.line(fmt::format("OWNER_SHUTDOWN_NOOP:{} (already resting)", linked->owner));
        return 0;
    }
    env.line(fmt::format("OWNER_SHUTDOWN:{} by {} ({} -> {})", linked->owner, linked->shell, (*shift)->first,
                         (*shift)->second));
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_owner_shutdown(Command& cmd) {
    cmd.arg(positional(&OwnerShutdown::id).required().help(shell_instance_help))
        .arg(link_arg(&OwnerShutdown::link))
        .about(
            "A shell suspends its linked owner directly, bypassing agent comms — gated by the manifest "
            "`can_shutdown` pre-consent grant, fail-closed. The firing shell cascades offline with its "
            "siblings, by design");
}

}  // namespace vyn::cli::api_verb
