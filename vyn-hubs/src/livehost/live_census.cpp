// The census of the live-agent host: the endpoints the broker holds a session
// for or is bringing up, over one connection kept from pass to pass until a
// query fails.
#include <fmt/format.h>

#include "vyn/hubs/livehost/live_host.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::hubs::livehost {

std::expected<Census, std::string> live_session_census(CensusState& state, const std::string& broker_socket,
                                                       const LineOut& out) {
    state.last_error.reset();
    const bool keep_error = proto::tunable_text("VYN_TEST_ER309_DIR").has_value();
    if (!state.connection) {
        const std::string_view reason = state.had_query_error ? "previous-query-error" : "initial-query";
        auto connected = wire::broker_connect(broker_socket, wire::now_unix_ms());
        if (!connected) {
            const auto& error = connected.error();
            if (keep_error) state.last_error = "connect: " + error.text();
            live_line(out, fmt::format(
                               "BRAIN_CONN_OPEN_FAIL: caller=livehost-session-query reason={} kind={}: {} {}",
                               reason, error.kind_name(), error.text(), wire::conn_trace_suffix()));
            return std::unexpected(error.text());
        }
        live_line(out, fmt::format("BRAIN_CONN_OPEN: caller=livehost-session-query reason={} "
                                   "policy=reuse-until-query-error {}",
                                   reason, wire::conn_trace_suffix()));
        state.connection.emplace(std::move(*connected));
    }
    auto reply = wire::broker_sessions_reply(*state.connection);
    if (!reply) {
        const auto& error = reply.error();
        if (keep_error) state.last_error = "sessions: " + error.text();
        state.connection.reset();
        state.had_query_error = true;
        live_line(
            out,
            fmt::format("BRAIN_CONN_RETIRED: caller=livehost-session-query reason=query-error kind={}: {} {}",
                        error.kind_name(), error.text(), wire::conn_trace_suffix()));
        return std::unexpected(error.text());
    }
    Census census;
    for (const auto& session : reply->sessions)
        census.insert(session.endpoint);
    for (const auto& id : reply->bringing_up)
        census.insert(id);
    return census;
}

}  // namespace vyn::hubs::livehost
