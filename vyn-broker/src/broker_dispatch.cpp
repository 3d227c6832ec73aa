/*
 * Registers the broker's request handlers and cleans up when a client connection ends. The cleanup
 * works from the connection's scope, which lists its sessions and streams: sessions are detached
 * first, then streams and presence are released through the net host, if there is one.
 */
#include "vyn/broker/broker_dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/engine_room.hpp"
#include "vyn/broker/pair_meet.hpp"
#include "vyn/broker/seal_ceremony_host.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/broker/session/endpoint_stamp.hpp"
#include "vyn/broker/session/session_attach.hpp"
#include "vyn/broker/session/session_control.hpp"
#include "vyn/broker/session/session_spawn.hpp"

namespace vyn::broker {

std::string bad_payload_message(std::string_view kind, std::string_view error) {
    return fmt::format("bad {} payload: {}", kind, error);
}

std::string not_available_message(std::string_view kind, std::string_view what) {
    return fmt::format("{} not available: {} is not part of this broker", kind, what);
}

// The server pointer is dereferenced at once, so it must be set before this is called.
void broker_register_handlers(BrokerState& broker) {
    BrokerServer& server = *broker.server;
    spawn_register_handlers(server, broker);
    session_control_register_handlers(server, broker);
    engine_room_register_handlers(server, broker);
    seal_ceremony_register_handlers(server, broker);
    images_register_handlers(server, broker.coordinator_image, broker.hosts);
    hosts_register_handlers(server, broker.hosts);
    net_register_handlers(server, broker);
    pair_meet_register_handlers(server, broker);
}

void broker_connection_end(BrokerState& broker, std::uint64_t conn_id) {
    // First, while the controller still holds its session: its overlay is told.
    seal_ceremonies_abort_for_conn(broker, conn_id);
    auto scope = broker.scopes.take(conn_id);
    if (!scope) return;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Session>>> sessions;
    {
        // Session pointers are copied out under the table lock and the sessions locked only after
        // it is released, so the two are not held together here. The shared pointers keep a
        // session alive even if its row goes meanwhile.
        std::lock_guard table(broker.sessions.mu);
        for (auto id : scope->attached_sessions) {
            auto row = broker.sessions.rows.find(id);
            if (row != broker.sessions.rows.end() && row->second.session)
                sessions.emplace_back(id, row->second.session);
        }
    }
    for (auto& [id, session] : sessions) {
        std::string released;
        std::optional<RecordStamp> stamp;
        {
            auto state = session_state_lock(*session, broker.sink, id);
            // Worked out before session_detach, which removes the very attachments being looked
            // for.
            const bool held = controller_holds(*state, conn_id) ||
                              std::any_of(state->viewers.begin(), state->viewers.end(),
                                          [&](const SessionState::Viewer& v) { return v.conn_id == conn_id; });
            if (controller_holds(*state, conn_id)) released = state->endpoint;
            session_detach(*state, conn_id);
            // Taken after the detach but still under the state lock, so the stamp shows the
            // session without this connection; it is written below, once the lock is gone.
            if (held) stamp = record_stamp_of(*state, state->endpoint);
        }
        // The engine room's controller left: its seat's empowerments go too.
        if (proto::is_engine_room_id(released)) engine_room_authority_drop(released, broker.sink);
        // As at an "unsubscribe": the record no longer names a driver that left.
        if (stamp) (void)endpoint_record_stamp(*stamp, broker.sink);
    }
    auto host = broker.hosts.net_host.get();
    if (!host) return;
    for (auto stream : scope->subscribed_streams)
        host->stream_release(stream, conn_id);
    // Streams bound to this connection end with it, unlike the subscribed ones above, which are
    // only released. Results are ignored so that one failure does not keep the rest from being
    // retired.
    for (auto stream : scope->bound_streams) {
        (void)host->stream_send(stream, {}, true);
        (void)host->stream_retire(stream, true);
        broker.sink(
            fmt::format("STREAM_CONNBOUND_RETIRE:{}: opener conn exited — FIN + terminal retire", stream));
    }
    if (scope->presence_subscribed) host->presence_release(conn_id);
}

}  // namespace vyn::broker
