#include "vyn/broker/broker_dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "vyn/broker/broker_images.hpp"
#include "vyn/broker/session_control.hpp"
#include "vyn/broker/session_spawn.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/wire/bring_up_records.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker {

namespace {

constexpr std::string_view net_disabled_long = "net disabled: this broker was bound without a network host";
constexpr std::string_view net_disabled = "net disabled";

using Outcome = std::expected<void, std::string>;

void reply(const BrokerRequest& request, std::string kind, proto::Json payload) {
    send_envelope(*request.conn, envelope_new(std::move(kind), std::move(payload)));
}

Outcome broker_kill(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request_payload<KillReq>(request);
    if (!req) return std::unexpected(req.error());
    // The table stays locked while the child is signalled, so the row cannot be
    // reused under the kill.
    std::lock_guard table(broker.sessions_mu);
    auto row = broker.sessions.find(req->session_id);
    if (row == broker.sessions.end())
        return std::unexpected(fmt::format("no such session {}", req->session_id));
    if (row->second.child) {
        if (auto killed = row->second.child->kill(); !killed)
            return std::unexpected(fmt::format("kill failed: {}", killed.error()));
    }
    return {};
}

Outcome broker_teardown(BrokerState& broker, const BrokerRequest& request) {
    auto req = decode_request_payload<TeardownReq>(request);
    if (!req) return std::unexpected(req.error());
    std::optional<std::string> endpoint = req->endpoint;
    if (endpoint && endpoint->empty()) endpoint.reset();
    std::optional<std::uint32_t> pid;
    std::shared_ptr<SessionChild> child;
    {
        std::lock_guard table(broker.sessions_mu);
        const SessionRow* match = nullptr;
        // The id names one session exactly; the endpoint is only a fallback when
        // no id is given, so a request naming two sessions never kills the wrong tree.
        if (req->session_id) {
            auto it = broker.sessions.find(*req->session_id);
            if (it != broker.sessions.end()) match = &it->second;
        } else if (endpoint) {
            for (auto& [id, row] : broker.sessions) {
                if (row.endpoint == *endpoint) {
                    match = &row;
                    break;
                }
            }
        }
        if (!match) return {};
        pid = match->pid;
        child = match->child;
    }
    if (pid) sys::process_tree_terminate(static_cast<sys::Pid>(*pid));
    if (child) (void)child->kill();
    return {};
}

void broker_sessions_reply(BrokerState& broker, const BrokerRequest& request) {
    auto now = std::chrono::steady_clock::now();
    SessionsReply answer;
    {
        std::lock_guard lock(broker.bring_up_mu);
        for (auto& [endpoint, expiry] : broker.bring_up)
            if (expiry > now) answer.bringing_up.push_back(endpoint);
    }
    std::vector<SessionRow> rows;
    {
        std::lock_guard table(broker.sessions_mu);
        rows.reserve(broker.sessions.size());
        for (auto& [id, row] : broker.sessions)
            rows.push_back(row);
    }
    for (auto& row : rows) {
        SessionInfo info;
        info.session_id = row.id;
        info.endpoint = row.endpoint;
        info.adapter = row.adapter;
        info.pid = row.pid;
        info.spawned_ms_ago = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - row.inserted_at).count());
        if (row.session) {
            auto state = session_state_lock(*row.session, broker.sink, row.id);
            if (state->controller) {
                info.resume_seq = state->controller->link->resume.load();
                info.controller_by = state->controller->by;
            }
        }
        answer.sessions.push_back(std::move(info));
    }
    reply(request, "sessions-reply", proto::encode_record(answer));
}

void broker_stall_evicts(const BrokerRequest& request) {
    auto [count, last_ms] = stall_counters();
    reply(request, "stall-evicts-reply", proto::encode_record(StallEvictsReply{count, last_ms}));
}

void broker_brain_restart(BrokerState& broker, const BrokerRequest& request) {
    BrainRestarted answer;
    if (auto supervisor = broker.brain_supervisor.get()) {
        supervisor->request_restart();
        answer.honored = true;
    }
    reply(request, "brain-restarted", proto::encode_record(answer));
}

void broker_net_status(BrokerState& broker, const BrokerRequest& request) {
    auto host = broker.net_host.get();
    NetStatusReply status = host ? host->status() : NetStatusReply{};
    if (!host) status.addr = nullptr;
    reply(request, "net-status-reply", proto::encode_record(status));
}

}  // namespace

std::string bad_payload_message(std::string_view kind, std::string_view error) {
    return fmt::format("bad {} payload: {}", kind, error);
}

std::string not_available_message(std::string_view kind, std::string_view what) {
    return fmt::format("{} not available: {} is not part of this broker", kind, what);
}

void broker_register_handlers(BrokerState& broker) {
    BrokerServer& server = *broker.server;
    BrokerState* b = &broker;
    auto unavailable = [&](std::string_view kind, std::string_view what) {
        server.set_handler(kind, [message = not_available_message(kind, what)](BrokerRequest&) -> Outcome {
            return std::unexpected(message);
        });
    };
    // Requests that need the peer network: the net-less texts while no host is
    // attached; the relay itself is not hosted by this broker yet.
    auto needs_net = [&](std::string_view kind, std::string_view without_host) {
        server.set_handler(
            kind,
            [b, kind = std::string(kind), without = std::string(without_host)](BrokerRequest&) -> Outcome {
                if (!b->net_host.get()) return std::unexpected(without);
                return std::unexpected(not_available_message(kind, "the peer network relay"));
            });
    };
    auto replying = [&](std::string_view kind, auto body) {
        server.set_handler(kind, [body](BrokerRequest& request) -> Outcome {
            body(request);
            return {};
        });
    };

    server.set_handler("spawn", [b](BrokerRequest& r) { return broker_handle_spawn(*b, r, false); });
    server.set_handler("spawn-fresh", [b](BrokerRequest& r) -> Outcome {
        if (proto::tunable_on("VYN_TEST_SPAWN_FRESH_UNSUPPORTED"))
            return std::unexpected(unknown_kind_message("spawn-fresh"));
        return broker_handle_spawn(*b, r, true);
    });
    unavailable("bring-up", "the engine-room bring-up");
    unavailable("seal-ceremony", "the seal ceremony");
    unavailable("seal-enroll", "the seal ceremony");
    unavailable("seal-ceremony-code", "the seal ceremony");
    server.set_handler("subscribe", [b](BrokerRequest& r) { return broker_subscribe(*b, r); });
    server.set_handler("unsubscribe", [b](BrokerRequest& r) { return broker_unsubscribe(*b, r); });
    server.set_handler("input", [b](BrokerRequest& r) { return broker_input(*b, r); });
    server.set_handler("resize", [b](BrokerRequest& r) { return broker_resize(*b, r); });
    server.set_handler("kill", [b](BrokerRequest& r) { return broker_kill(*b, r); });
    server.set_handler("session-teardown", [b](BrokerRequest& r) { return broker_teardown(*b, r); });
    unavailable("adapter-apply", "adapter apply");
    replying("net-status", [b](BrokerRequest& r) { broker_net_status(*b, r); });
    replying("net-reactor-diag", [b](BrokerRequest& r) { net_reactor_diag_reply(*b, *r.conn); });
    replying("broker-image", [](BrokerRequest& r) { broker_image_reply(*r.conn); });
    replying("coordinator-image-announce",
             [b](BrokerRequest& r) { coordinator_image_announce(*b, r.envelope, *r.conn); });
    replying("coordinator-image", [b](BrokerRequest& r) { coordinator_image_reply(*b, *r.conn); });
    replying("stall-evicts", [](BrokerRequest& r) { broker_stall_evicts(r); });
    needs_net("net-dial", net_disabled_long);
    needs_net("net-dial-loopback", net_disabled_long);
    needs_net("net-dial-submit", net_disabled_long);
    needs_net("pair-join", net_disabled_long);
    needs_net("pair-meet", net_disabled_long);
    needs_net("pair-code-submit", net_disabled_long);
    needs_net("net-stream-open", net_disabled);
    needs_net("net-stream-send", net_disabled);
    needs_net("net-streams", net_disabled);
    needs_net("net-stream-retire", net_disabled);
    needs_net("net-stream-opener", net_disabled);
    replying("sessions", [b](BrokerRequest& r) { broker_sessions_reply(*b, r); });
    replying("user-input-report", [b](BrokerRequest& r) { broker_user_input_report(*b, r); });
    // A failed controller answer is logged, never sent back to the controller.
    server.set_handler("user-input-paths-reply", [b](BrokerRequest&) -> Outcome {
        b->sink(fmt::format("HELPER_SERVE_FOR: outcome=declined reason={}",
                            not_available_message("user-input-paths-reply", "the input receipt store")));
        return {};
    });
    unavailable("endpoint-input", "endpoint input");
    needs_net("net-stream-subscribe", net_disabled);
    needs_net("net-stream-unsubscribe", net_disabled);
    needs_net("net-presence-subscribe", net_disabled);
    replying("brain-restart", [b](BrokerRequest& r) { broker_brain_restart(*b, r); });
}

void scope_attach_session(BrokerState& broker, std::uint64_t conn_id, std::uint64_t session_id) {
    std::lock_guard lock(broker.scopes_mu);
    broker.scopes[conn_id].attached_sessions.push_back(session_id);
}

void scope_bind_stream(BrokerState& broker, std::uint64_t conn_id, std::uint64_t stream_id) {
    std::lock_guard lock(broker.scopes_mu);
    auto& bound = broker.scopes[conn_id].bound_streams;
    if (std::find(bound.begin(), bound.end(), stream_id) == bound.end()) bound.push_back(stream_id);
}

void scope_subscribe_stream(BrokerState& broker, std::uint64_t conn_id, std::uint64_t stream_id) {
    std::lock_guard lock(broker.scopes_mu);
    broker.scopes[conn_id].subscribed_streams.push_back(stream_id);
}

void scope_unsubscribe_stream(BrokerState& broker, std::uint64_t conn_id, std::uint64_t stream_id) {
    std::lock_guard lock(broker.scopes_mu);
    auto it = broker.scopes.find(conn_id);
    if (it != broker.scopes.end()) std::erase(it->second.subscribed_streams, stream_id);
}

void scope_presence_subscribed(BrokerState& broker, std::uint64_t conn_id) {
    std::lock_guard lock(broker.scopes_mu);
    broker.scopes[conn_id].presence_subscribed = true;
}

void broker_connection_end(BrokerState& broker, std::uint64_t conn_id) {
    ConnectionScope scope;
    {
        // Taking the scope out makes the clean-up run once, however often the end
        // of one connection is reported.
        std::lock_guard lock(broker.scopes_mu);
        auto node = broker.scopes.extract(conn_id);
        if (node.empty()) return;
        scope = std::move(node.mapped());
    }
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Session>>> sessions;
    {
        std::lock_guard table(broker.sessions_mu);
        for (auto id : scope.attached_sessions) {
            auto row = broker.sessions.find(id);
            if (row != broker.sessions.end() && row->second.session)
                sessions.emplace_back(id, row->second.session);
        }
    }
    for (auto& [id, session] : sessions) {
        auto state = session_state_lock(*session, broker.sink, id);
        session_detach(*state, conn_id);
    }
    auto host = broker.net_host.get();
    if (!host) return;
    for (auto stream : scope.subscribed_streams)
        host->stream_unsubscribe(stream, conn_id);
    for (auto stream : scope.bound_streams) {
        (void)host->stream_send(stream, {}, true);
        host->stream_retire(stream);
        broker.sink(
            fmt::format("STREAM_CONNBOUND_RETIRE:{}: opener conn exited — FIN + terminal retire", stream));
    }
    if (scope.presence_subscribed) host->presence_unsubscribe(conn_id);
}

}  // namespace vyn::broker
