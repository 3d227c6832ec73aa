#include <fmt/format.h>

#include "vyn/cli/api/link_verbs.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/hubs/tunnelhub/tunnel_client.hpp"

namespace vyn::cli::api {

int tunnel_command(std::string_view id, std::string_view direction, std::string_view token,
                   const LinkVerbEnv& env) {
    auto linked = resolve_link("TUNNEL_REFUSED", id, token, env);
    if (!linked) return 1;
    auto socket = env.tunnel_socket();
    if (!socket) {
        env.line(fmt::format("TUNNEL_FAIL:{}: resolve: {}", id, socket.error()));
        return 1;
    }
    auto stream = hubs::tunnel_resolve(*socket, linked->owner, linked->shell, hubs::TunnelEnd::Shell, token);
    if (!stream) {
        env.line(fmt::format("TUNNEL_FAIL:{}: resolve: {}", id, stream.error()));
        return 1;
    }
    if (!*stream) {
        env.line(fmt::format("NO_TUNNEL:{}: no live tunnel (declare [shell.tunnel] + relink)", id));
        return 1;
    }
    if (direction == "send") {
        auto bytes = env.read_input();
        if (!bytes) {
            env.line(fmt::format("TUNNEL_FAIL:{}: stdin read: {}", id, bytes.error()));
            return 1;
        }
        if (auto sent = hubs::tunnel_send(*socket, **stream, *bytes, false); !sent) {
            env.line(fmt::format("TUNNEL_FAIL:{}: send: {}", id, sent.error()));
            return 1;
        }
        env.line(fmt::format("TUNNEL_SENT:{} bytes={}", id, bytes->size()));
        return 0;
    }
    if (direction == "recv") {
        auto got = hubs::tunnel_recv(*socket, **stream);
        if (!got) {
            env.line(fmt::format("TUNNEL_FAIL:{}: recv: {}", id, got.error()));
            return 1;
        }
        if (!got->bytes.empty()) env.write_output(got->bytes);
        env.line(fmt::format("TUNNEL_RECV:{} bytes={}{}", id, got->bytes.size(), got->finished ? " (eof)" : ""));
        return 0;
    }
    env.line(fmt::format("USAGE: api tunnel <id> <send|recv> --link <token> (got '{}')", direction));
    return 2;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_tunnel(Command& cmd) {
    cmd.arg(positional(&Tunnel::id).required().help(shell_instance_help))
        .arg(positional(&Tunnel::direction)
                 .required()
                 .help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"))
        .arg(link_arg(&Tunnel::link))
        .about(
            "Use the shell end of the opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel "
            "taxonomy never reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin "
            "into the tunnel; `recv` drains buffered bytes to raw stdout. The link token is the auth "
            "(mirrors `drive-poll`); the stream resolves only under the live link generation. "
            "Poll-drained at the surface");
}

}  // namespace vyn::cli::api_verb
