#include <fmt/format.h>

#include "vyn/cli/handlers/shell/definitions.hpp"
#include "vyn/cli/handlers/shell/drive_tunnel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/tunnelhub/tunnel_client.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::cli {

int shell_tunnel_run(const shell_action::Tunnel& verb, const ShellHubVerbEnv& env) {
    auto owner = verb.owner ? verb.owner : env.caller();
    if (!owner) {
        env.line("NO_SELF: shell tunnel needs an owner (--owner <id> or $QAV_SESSION_ID)");
        return 1;
    }
    const auto& ref = verb.shell_ref;
    if (auto up = env.ensure_daemon(); !up) {
        env.line(fmt::format("SHELL_TUNNEL_FAIL: daemon start: {}", up.error()));
        return 1;
    }
    auto socket = env.tunnel_socket();
    if (!socket) {
        env.line(fmt::format("SHELL_TUNNEL_FAIL:{}: {}", ref, socket.error()));
        return 1;
    }
    // The owner's end, under the shell's current link token.
    std::optional<std::uint64_t> tunnel;
    if (auto found = store::shell_find(env.root, *owner, ref)) {
        auto dir = store::shell_entry_path(env.root, *owner, found->name);
        auto token = dir ? hubs::shell_link_token_read(*dir) : std::nullopt;
        if (token) {
            auto id = hubs::tunnel_resolve(*socket, *owner, found->name, hubs::TunnelEnd::Owner, *token);
            if (!id) {
                env.line(fmt::format("SHELL_TUNNEL_FAIL:{}: {}", ref, id.error()));
                return 1;
            }
            tunnel = *id;
        }
    }
    if (!tunnel) {
        env.line(fmt::format("NO_TUNNEL:{}: no live tunnel for {} (offline, or the shell declares no [shell.tunnel])",
                             ref, *owner));
        return 1;
    }
    if (verb.direction == "send") {
        auto bytes = env.read_input();
        if (!bytes) {
            env.line(fmt::format("SHELL_TUNNEL_FAIL:{}: stdin read: {}", ref, bytes.error()));
            return 1;
        }
        if (auto sent = hubs::tunnel_send(*socket, *tunnel, *bytes, false); !sent) {
            env.line(fmt::format("SHELL_TUNNEL_FAIL:{}: send: {}", ref, sent.error()));
            return 1;
        }
        env.line(fmt::format("TUNNEL_SENT:{} bytes={}", ref, bytes->size()));
        return 0;
    }
    if (verb.direction == "recv") {
        auto got = hubs::tunnel_recv(*socket, *tunnel);
        if (!got) {
            env.line(fmt::format("SHELL_TUNNEL_FAIL:{}: recv: {}", ref, got.error()));
            return 1;
        }
        if (!got->bytes.empty()) env.write_output(got->bytes);
        env.line(fmt::format("TUNNEL_RECV:{} bytes={}{}", ref, got->bytes.size(), got->finished ? " (eof)" : ""));
        return 0;
    }
    env.line(fmt::format("USAGE: shell tunnel <ref> <send|recv> (got '{}')", verb.direction));
    return 2;
}

namespace shell_action {
void define_tunnel(Command& cmd) {
    cmd.arg(shell_ref(&Tunnel::shell_ref, "Canonical id or alias"))
        .arg(positional(&Tunnel::direction)
                 .required()
                 .help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"))
        .arg(owner(&Tunnel::owner))
        .about(
            "Use the shell's opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel "
            "taxonomy "
            "never reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin "
            "bytes into "
            "the tunnel; `recv` drains buffered bytes to stdout. The shell opts in via "
            "`[shell.tunnel]`; "
            "the tunnel lives for the link (a link-break closes it). Poll-drained at the surface");
}

int handle_tunnel(const Tunnel& verb, const Invocation&) {
    return shell_tunnel_run(verb, shell_hub_verb_env_default());
}
}  // namespace shell_action

}  // namespace vyn::cli
