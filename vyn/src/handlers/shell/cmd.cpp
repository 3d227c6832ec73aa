// `vyn shell cmd`: one capability op of the shell's vocabulary, checked
// against its approval gate, spooled on the shell's perch and handed over by
// the shell's command receipt. `<shell>@<node>` runs it on that node instead.
#include <fmt/format.h>

#include "vyn/cli/handlers/shell/definitions.hpp"
#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::cli {

int shell_cmd_run(std::string_view reference, const std::vector<std::string>& words, std::string_view owner,
                  const ShellEnv& env) {
    if (auto at = reference.find('@'); at != std::string_view::npos)
        return shell_remote_op(env, owner, reference.substr(at + 1), reference.substr(0, at), "cmd", words, false);
    if (words.empty()) {
        (void)proto::emit_line(*env.err, "USAGE: shell cmd <ref> <op> [args…]");
        return 2;
    }
    const std::string& op = words.front();
    const std::vector<std::string> args(words.begin() + 1, words.end());
    auto found = store::shell_find(env.root, owner, reference);
    if (!found)
        return link_action_report(env, "SHELL_CMD", reference, owner,
                                  hubs::LinkError::of(hubs::LinkError::Kind::NoShell));
    auto queued = hubs::shell_cmd(env.root, owner, found->name, op, args, env.link);
    if (!queued) {
        const auto& error = queued.error();
        if (error.kind == hubs::LinkError::Kind::NeedsApproval)
            return prompt_act_approval(env.consent, error.approval, error.remembered,
                                       fmt::format("op '{}' is gated", op));
        return link_action_report(env, "SHELL_CMD", reference, owner, error);
    }
    if (auto woke = hubs::shell_wake_after_cmd(true, env.root, owner, queued->name, queued->section, env.link))
        (void)proto::emit_line(*env.err, fmt::format("SHELL_WAKE:{} {}", queued->name, *woke));
    return shell_local_deliver(env, owner, queued->name, queued->section, fmt::format("op={}", op));
}

void shell_action::define_cmd(Command& cmd) {
    cmd.arg(shell_ref(&Cmd::shell_ref, "Canonical id or alias"))
        // Once the op begins, every later word is the op's, hyphen words included.
        .arg(positional(&Cmd::op).trailing().help(
            "The capability op + args (vocabulary-checked against the manifest)"))
        .arg(owner(&Cmd::owner))
        .about(
            "Drive the shell with a typed capability command (the durable command channel): the op + "
            "positional args are vocabulary-checked against the manifest's `[shell.capabilities]`, "
            "spooled on the shell perch, and drained by the manifest's `command_receipt` mode (relay "
            "/ "
            "stdin)");
}

}  // namespace vyn::cli
