#include "vyn/broker/broker_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/session/session_events.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/subscribe_records.hpp"

namespace vyn::broker {

namespace {

std::atomic<std::uint64_t> stall_count{0};
std::atomic<std::uint64_t> last_stall_ms{0};
// Generation + 1; 0 while no brain has been started.
std::atomic<std::uint64_t> brain_generation_plus_one{0};

void raise_to_at_least(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
    std::uint64_t current = counter.load();
    while (current < value && !counter.compare_exchange_weak(current, value)) {
    }
}

}  // namespace

std::expected<std::shared_ptr<BrokerState>, std::string> broker_bind(
    std::string_view socket_name, const std::filesystem::path& journal_path,
    std::shared_ptr<NetHost> net_host, BrokerBindOptions options) {
    auto broker = std::make_shared<BrokerState>();
    broker->self = broker;
    if (net_host) broker->hosts.net_host.set(std::move(net_host));
    auto listener = transport_listen(socket_name);
    if (!listener) return std::unexpected(listener.error().text());
    broker->socket_name = std::string(socket_name);
    broker->sink = options.sink ? options.sink : stderr_line_sink();
    // The listener closes with `listener` when the journal cannot be opened.
    auto journal = effect_journal_open(journal_path);
    if (!journal)
        return std::unexpected(
            fmt::format("effect journal {}: {}", journal_path.string(), journal.error().message()));
    broker->journal = std::move(*journal);

    BrokerServerOptions server_options;
    server_options.stats = options.stats;
    server_options.sink = options.sink;
    // The server lives inside the state, so its callbacks hold a plain pointer:
    // the state outlives every connection thread the server joins.
    BrokerState* raw = broker.get();
    server_options.on_connection_end = [raw](BrokerConn& conn) { broker_connection_end(*raw, conn.id()); };
    broker->server = std::make_unique<BrokerServer>(std::move(*listener), std::move(server_options));
    broker_register_handlers(*broker);
    return broker;
}

std::expected<void, IoError> broker_accept_loop(BrokerState& broker) {
    return broker.server->run_accept_loop();
}

void broker_shutdown(BrokerState& broker) {
    broker.accept_stop.store(true);
    broker.server->shutdown();
}

bool broker_attach_net_host(BrokerState& broker, std::shared_ptr<NetHost> host) {
    return broker.hosts.net_host.set(std::move(host));
}
bool broker_attach_service_hub(BrokerState& broker, std::shared_ptr<ServiceHub> hub) {
    return broker.hosts.service_hub.set(std::move(hub));
}
bool broker_attach_brain_supervisor(BrokerState& broker, std::shared_ptr<BrainSupervisor> supervisor) {
    return broker.hosts.brain_supervisor.set(std::move(supervisor));
}

void send_envelope(BrokerConn& conn, const Envelope& envelope) {
    (void)conn.checkout(envelope);
}

void send_error_event(BrokerConn& conn, std::string_view message) {
    (void)broker_send_error(conn, message);
}

void note_stall_evict() {
    stall_count.fetch_add(1);
    last_stall_ms.store(system_conn_clock().wall_ms());
}

std::pair<std::uint64_t, std::uint64_t> stall_counters() {
    return {stall_count.load(), last_stall_ms.load()};
}

std::optional<std::uint64_t> brain_generation_current() {
    std::uint64_t v = brain_generation_plus_one.load();
    if (v == 0) return std::nullopt;
    return v - 1;
}

void brain_generation_store(std::uint64_t generation) {
    brain_generation_plus_one.store(generation + 1);
}

bool controller_write_stalled(BrokerState& broker) {
    auto now = std::chrono::steady_clock::now();
    auto deadline = brain_write_deadline();
    std::lock_guard table(broker.sessions.mu);
    for (auto& [id, row] : broker.sessions.rows) {
        std::unique_lock lock(row.session->mu);
        if (row.session->poisoned || !row.session->state.controller) continue;
        auto& link = *row.session->state.controller->link;
        std::lock_guard stamp(link.mu);
        if (link.write_in_flight && now - *link.write_in_flight > deadline) return true;
    }
    return false;
}

std::vector<AttachmentState> attachment_snapshot(BrokerState& broker) {
    std::vector<std::pair<std::uint64_t, SessionRow>> rows;
    {
        std::lock_guard table(broker.sessions.mu);
        for (auto& [id, row] : broker.sessions.rows)
            rows.emplace_back(id, row);
    }
    std::vector<AttachmentState> out;
    for (auto& [id, row] : rows) {
        auto state = session_state_lock(*row.session, broker.sink, id);
        AttachmentState a;
        a.endpoint = row.endpoint;
        a.viewers = state->viewers.size();
        if (state->controller) {
            a.controlled = true;
            a.controller_by = state->controller->by;
        }
        out.push_back(std::move(a));
    }
    return out;
}

void viewer_writer(std::shared_ptr<BrokerConn> conn, std::uint64_t session_id, std::vector<Envelope> backlog,
                   std::shared_ptr<WriterQueue<Envelope>> queue, std::shared_ptr<std::atomic<bool>> evicted) {
    std::string reason = "write-failed";
    auto finish = [&] {
        conn->lifecycle_event("writer-exit",
                              fmt::format("role=viewer session={} reason={}", session_id, reason));
    };
    for (const auto& envelope : backlog) {
        if (!conn->checkout(envelope)) return finish();
    }
    // The queue was claimed for the backlog when it was made: live output may
    // now go straight to the connection whenever this writer has nothing in hand.
    queue->release();
    for (;;) {
        auto next = queue->pop_claimed();
        if (!next) {
            reason = "channel-closed";
            if (evicted && evicted->load())
                (void)conn->checkout(viewer_evicted_event(ViewerEvictedEvent{session_id}));
            return finish();
        }
        if (!conn->checkout(*next)) return finish();
        queue->release();
    }
}

namespace {

// A timed-out write poisoned the connection: say so and count the eviction.
void controller_write_failed(const ControllerWriterArgs& a, const IoError& error) {
    if (error.kind == IoError::Kind::TimedOut) {
        const auto& clock = system_conn_clock();
        sink_line(
            a.sink,
            fmt::format("BRAIN_SUBSCRIBER_STALL_EVICT:{} conn={} wall_ms={} mono_ms={} — controller conn "
                        "write exceeded its bound; physical conn poisoned + retired (writer released, "
                        "EOF cleanup follows) [REQ-HAZARD-BROKER-VIEWER-BRAIN-DECOUPLE]",
                        a.session_id, a.conn->id(), clock.wall_ms(), clock.mono_ms()));
        note_stall_evict();
    }
    a.conn->lifecycle_event(
        "writer-exit", fmt::format("role=controller session={} reason=write-failed kind={}", a.session_id,
                                   error.kind_name()));
}

bool lease_revoked(const ControllerWriterArgs& a) {
    std::optional<std::string> by;
    {
        std::lock_guard lock(a.link->mu);
        if (!a.link->revoked) return false;
        by = a.link->revoked_by;
    }
    if (!by) return false;
    (void)a.conn->checkout(displaced_event(a.session_id, *by));
    a.conn->lifecycle_event(
        "writer-exit",
        fmt::format("role=controller session={} reason=lease-revoked taken_by={}", a.session_id, *by));
    return true;
}

template <class F>
auto stamped_write(const ControllerWriterArgs& a, F&& write) {
    {
        std::lock_guard lock(a.link->mu);
        a.link->write_in_flight = std::chrono::steady_clock::now();
    }
    auto result = write();
    {
        std::lock_guard lock(a.link->mu);
        a.link->write_in_flight.reset();
    }
    return result;
}

}  // namespace

void controller_writer(ControllerWriterArgs a) {
    const auto gate_open = [&] { return a.link->gate_token.load() == a.gate_token; };
    for (const auto& chunk : a.backlog) {
        OutputEvent event{a.session_id, chunk.seq, proto::b64_encode(chunk.bytes), a.sync};
        auto written =
            stamped_write(a, [&] { return a.conn->checkout(envelope_of<kind::Output>(event), gate_open); });
        if (!written) return controller_write_failed(a, written.error());
        if (*written == CheckoutResult::Skipped) {
            if (lease_revoked(a)) return;
            a.conn->lifecycle_event(
                "writer-exit", fmt::format("role=controller session={} reason=superseded", a.session_id));
            return;
        }
        raise_to_at_least(a.link->resume, chunk.seq + 1);
    }
    // The queue was claimed for the replay when it was made: live output may
    // now go straight to the connection whenever this writer has nothing in hand.
    a.queue->release();
    for (;;) {
        auto message = a.queue->pop_claimed();
        if (!message) {
            if (lease_revoked(a)) return;
            a.conn->lifecycle_event(
                "writer-exit", fmt::format("role=controller session={} reason=channel-closed", a.session_id));
            return;
        }
        auto written = stamped_write(a, [&] {
            return message->frame.empty() ? a.conn->checkout(message->envelope)
                                          : a.conn->checkout_encoded(message->frame);
        });
        if (!written) return controller_write_failed(a, written.error());
        a.queue->release();
        if (message->kind == ControllerMsg::Kind::Live) {
            std::uint64_t expected = message->seq;
            a.link->resume.compare_exchange_strong(expected, message->seq + 1);
        } else if (message->kind == ControllerMsg::Kind::Replayed) {
            raise_to_at_least(a.link->resume, message->seq + 1);
        }
    }
}

}  // namespace vyn::broker
