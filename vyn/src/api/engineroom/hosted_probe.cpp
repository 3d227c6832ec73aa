// Whether the daemon's broker hosts the engine room: `listen` and `bind` let a
// session take the reserved id only then. The wait for the broker's answer is
// bounded, so a wedged broker refuses the id instead of hanging the verb.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "vyn/cli/api/engine_room.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/protocol.hpp"

namespace vyn::cli::api {

namespace {

void hosted_probe_line(std::string_view text) {
    (void)proto::emit_line(text);
}

// Sends "sessions" and reads until its reply or the broker's refusal, all
// within the client's read deadline.
std::expected<wire::SessionsReply, std::string> hosted_probe_sessions(wire::BrokerClient& client) {
    if (auto sent = wire::broker_send<wire::kind::Sessions>(client, wire::SessionsReq{}); !sent)
        return std::unexpected(sent.error().text());
    const auto deadline = wire::broker_deadline_instant(client);
    for (;;) {
        auto msg = wire::brain_event_loop(client, deadline);
        if (!msg) return std::unexpected(msg.error().text());
        if (auto* reply = std::get_if<wire::SessionsReply>(&*msg)) return std::move(*reply);
        if (auto* error = std::get_if<wire::ErrorEvent>(&*msg)) return std::unexpected(error->message);
    }
}

}  // namespace

bool engine_room_hosted_probe() {
    auto socket = daemon::broker_socket_name();
    if (!socket) {
        hosted_probe_line("ER_HOSTED_PROBE:unreachable");
        return false;
    }
    return engine_room_hosted_probe_at(*socket, hosted_probe_reply_bound);
}

bool engine_room_hosted_probe_at(std::string_view broker_socket, std::chrono::milliseconds reply_bound) {
    auto client =
        wire::broker_connect_with_reader(broker_socket, wire::now_unix_ms(), reply_bound, /*quiet=*/true);
    if (!client) {
        hosted_probe_line("ER_HOSTED_PROBE:unreachable");
        return false;
    }
    auto reply = hosted_probe_sessions(*client);
    if (!reply) {
        hosted_probe_line(fmt::format("ER_HOSTED_PROBE:query-failed err={}", reply.error()));
        return false;
    }
    const auto is_er = [](std::string_view id) { return policy::engineroom::is_engine_room_id(id); };
    if (std::ranges::any_of(reply->sessions,
                            [&](const wire::SessionInfo& row) { return is_er(row.endpoint); }) ||
        std::ranges::any_of(reply->bringing_up, is_er))
        return true;
    hosted_probe_line(fmt::format("ER_HOSTED_PROBE:no-row sessions={} inflight={}", reply->sessions.size(),
                                  reply->bringing_up.size()));
    return false;
}

}  // namespace vyn::cli::api
