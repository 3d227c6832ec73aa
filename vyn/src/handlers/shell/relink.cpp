// `vyn shell relink`: bring an offline instance's program back with a fresh
// link token; with --force a running one is stopped first, and a second
// binary is never launched while the first is not proven gone.
#include <fmt/format.h>

#include "vyn/cli/handlers/shell/definitions.hpp"
#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::cli {

int shell_relink_run(std::string_view reference, bool force, std::string_view owner, const ShellEnv& env) {
    if (auto at = reference.find('@'); at != std::string_view::npos) {
        std::vector<std::string> args;
        if (force) args.emplace_back("--force");
        return shell_remote_op(env, owner, reference.substr(at + 1), reference.substr(0, at), "relink", args, force);
    }
    auto found = store::shell_find(env.root, owner, reference);
    if (!found)
        return link_action_report(env, "SHELL_RELINK", reference, owner,
                                  hubs::LinkError::of(hubs::LinkError::Kind::NoShell));
    auto relinked = hubs::shell_relink(true, env.root, owner, found->name, force, env.link);
    if (!relinked) return link_action_report(env, "SHELL_RELINK", reference, owner, relinked.error());
    (void)proto::emit_line(*env.err, fmt::format("SHELL_RELINKED:{} owner={} pid={} status=binding (online at bind)",
                                                 relinked->name, owner, relinked->pid));
    return 0;
}

void shell_action::define_relink(Command& cmd) {
    cmd.arg(shell_ref(&Relink::shell_ref, "Canonical id or alias"))
        .arg(owner(&Relink::owner))
        .arg(flag(&Relink::force)
                 .help("Relink an instance whose binary is STILL RUNNING: stop it first "
                       "(the ordinary link-break close "
                       "— pre-close instruction, termination window, authenticated kill), "
                       "then re-spawn and link. "
                       "Without it, a running instance refuses (relink is the online "
                       "switch). Refused on `ephemeral` "
                       "instances, whose close IS a teardown, and refused if the binary "
                       "cannot be proven stopped — "
                       "never launches a second one"))
        .about(
            "Bring an existing offline (persistent) instance back online: re-spawns the binary with "
            "a "
            "fresh link token; the perch onlines at its bind. A RUNNING instance refuses — `--force` "
            "stops it first, then relinks");
}

}  // namespace vyn::cli
