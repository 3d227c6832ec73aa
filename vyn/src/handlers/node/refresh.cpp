// `vyn node refresh`: asks the running daemon to cycle its brain in place;
// hosted sessions and network connections are not touched.
#include <fmt/format.h>

#include <chrono>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/node.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

// The broker may still be binding right after a start: 300 attempts, 10 ms apart.
std::expected<bool, std::string> brain_restart_request(const std::string& socket_name) {
    auto client = wire::broker_connect_retrying(socket_name, 300, std::chrono::milliseconds(10));
    if (!client) return std::unexpected("broker connect: " + client.error().text());
    auto honored = wire::broker_brain_restart(*client);
    if (!honored) return std::unexpected("brain-restart trigger: " + honored.error().text());
    return *honored;
}

}  // namespace

void node_action::define_refresh(Command& cmd) {
    cmd.about(
        "Restart the daemon's coordinator process in place — no binary "
        "change, no stop/start. Hosted terminals "
        "and the network layer keep running untouched; only the "
        "coordinator cycles. The recovery verb for a "
        "stuck coordinator (e.g. endpoint bringup wedged) that "
        "previously needed a full `daemon stop`/`start` "
        "killing every hosted session");
}

int node_action::handle_refresh(const Refresh&, const Invocation&) {
    if (!daemon::daemon_probe_alive()) {
        (void)proto::emit_line(
            "DAEMON_NOT_RUNNING: nothing to refresh — `vyn node start` brings it up fresh");
        return 1;
    }
    auto socket = daemon::broker_socket_name();
    std::expected<bool, std::string> honored = std::unexpected(std::string());
    if (socket)
        honored = brain_restart_request(*socket);
    else
        honored = std::unexpected(socket.error().text());
    if (!honored) {
        (void)proto::emit_line(fmt::format("DAEMON_REFRESH_FAIL:{}", honored.error()));
        return 1;
    }
    if (!*honored) {
        (void)proto::emit_line(
            "DAEMON_REFRESH_NOT_HONORED: the daemon accepted the request but has no supervisor to cycle its "
            "coordinator (an older or unmanaged daemon) — use `vyn node stop` then `vyn node start` instead "
            "(hosted sessions come back automatically).");
        return 1;
    }
    print_stdout(
        "Daemon coordinator restarted in place — hosted sessions and connections were not touched. Run `vyn "
        "node "
        "status` to confirm.\n");
    return 0;
}

}  // namespace vyn::cli
