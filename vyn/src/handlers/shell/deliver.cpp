// What the shell verbs share once a line is spooled or a verb must run on
// another node: the local hand-over by command receipt, and the one-line
// report of a shell-link request.
#include <fmt/format.h>

#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli {

int shell_local_deliver(const ShellEnv& env, std::string_view owner, std::string_view id,
                        const runtime::manifest::Shell& section, std::string_view label) {
    if (section.command_receipt != runtime::manifest::CommandReceipt::Stdin) {
        (void)proto::emit_line(*env.err, fmt::format("SHELL_SPOOLED:{} {} (relay drain: api poll --link)", id, label));
        return 0;
    }
    auto sent = env.stdin_deliver ? env.stdin_deliver(owner, id)
                                  : std::expected<std::uint64_t, std::string>(
                                        std::unexpected(std::string("no stdin delivery on this node")));
    if (sent)
        (void)proto::emit_line(*env.err, fmt::format("SHELL_SENT:{} {} ({} frame(s) via stdin)", id, label, *sent));
    else
        (void)proto::emit_line(*env.err,
                               fmt::format("SHELL_SPOOLED:{} {} (stdin delivery pending: {})", id, label, sent.error()));
    return 0;
}

int shell_remote_op(const ShellEnv& env, std::string_view owner, std::string_view node, std::string_view shell,
                    std::string_view verb, const std::vector<std::string>& args, bool force) {
    using K = wansend::ShellCallOutcome::Kind;
    const auto target = fmt::format("{}@{}", owner, node);
    const wansend::ShellCallFields fields{std::string(owner), std::string(shell), std::string(verb), args};
    wansend::ShellCallOutcome outcome;
    if (env.remote)
        outcome = env.remote(target, fields);
    else
        outcome.text = "no shell link on this node";
    std::string line;
    int code = 1;
    switch (outcome.kind) {
        case K::Done: {
            // The reply is another node's text: no control character reaches the terminal.
            const std::string reply = daemon::lifecycle::listing_safe_text(outcome.payload.detail);
            if (force && verb == "relink" && std::string_view(reply).starts_with("already online")) {
                line = fmt::format(
                    "SHELL_REMOTE_FORCE_UNHONORED:{0} at {1}: the node answered '{2}' to a --force relink — the "
                    "binary was NOT stopped and NOT restarted. That reply means the node's vyn predates --force "
                    "and ignored it; run the relink on {1} itself, or update it.",
                    shell, outcome.node, reply);
                break;
            }
            line = fmt::format("SHELL_REMOTE:{} at {}: {}", shell, outcome.node, reply);
            code = 0;
            break;
        }
        case K::NoEdge:
            line = fmt::format("NO_SHELL:{}: no such instance for {} at {}", shell, owner, outcome.node);
            break;
        case K::Refused:
            line = fmt::format("SHELL_REMOTE_REFUSED:{}: {} closed the stream without a reply (access gate)", shell,
                               outcome.node);
            break;
        case K::Failed:
            line = fmt::format("SHELL_REMOTE_FAIL:{} at {}: {}", shell, outcome.node,
                               daemon::lifecycle::listing_safe_text(outcome.detail));
            break;
        case K::Ambiguous:
            line = fmt::format("AMBIGUOUS:{} — {}", target, daemon::lifecycle::listing_safe_text(outcome.text));
            break;
        case K::NotRemote:
        case K::Local:
        case K::NotFound:
            line = fmt::format("NO_ENDPOINT:{}: no routable remote instance in any visible subnet", target);
            break;
        case K::Error:
            line = fmt::format("SHELL_REMOTE_FAIL:{}: {}", shell, outcome.text);
            break;
    }
    (void)proto::emit_line(*env.err, line);
    return code;
}

}  // namespace vyn::cli
