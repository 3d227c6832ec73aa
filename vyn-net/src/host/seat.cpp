#include "vyn/net/host/seat.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_events.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::net::host {

std::string_view halt_reason_word(HaltReason reason) {
    return reason == HaltReason::Poisoned ? "Poisoned" : "Overflow";
}

struct SeatWriter::State {
    std::shared_ptr<SeatConn> conn;
    LeaseFlag lease;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<vyn::wire::Envelope> queue;
    bool closed = false;
    // The writer thread holds an event it took (or is replaying): an offer
    // then queues behind it, so nothing overtakes.
    bool writing = true;
    std::atomic<bool> done{false};
    std::atomic<bool> poisoned{false};

    void poison(std::string_view word) {
        poisoned.store(true, std::memory_order_release);
        if (lease) lease->store(true, std::memory_order_release);
        conn->lifecycle_event("stream-sub-writer-poison", word);
    }
};

namespace {

void seat_writer_run(const std::shared_ptr<SeatWriter::State>& s, std::vector<vyn::wire::Envelope> replay) {
    for (const auto& event : replay) {
        if (!s->conn->write_event(event)) {
            s->poison("replay write failed");
            s->done.store(true, std::memory_order_release);
            return;
        }
    }
    for (;;) {
        vyn::wire::Envelope event;
        {
            std::unique_lock lock(s->mu);
            s->writing = false;
            s->cv.wait(lock, [&] { return s->closed || !s->queue.empty(); });
            if (s->queue.empty()) break;
            event = std::move(s->queue.front());
            s->queue.pop_front();
            s->writing = true;
        }
        if (!s->conn->write_event(event)) {
            s->poison("live write failed");
            break;
        }
    }
    {
        // Nothing more is taken: later offers see a closed channel.
        std::lock_guard lock(s->mu);
        s->queue.clear();
    }
    s->done.store(true, std::memory_order_release);
}

}  // namespace

SeatWriter::SeatWriter(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

SeatWriter::~SeatWriter() {
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

OfferResult SeatWriter::offer(const vyn::wire::Envelope& event, bool small) {
    if (state_->poisoned.load(std::memory_order_acquire)) return OfferResult::Poisoned;
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed || state_->done.load(std::memory_order_acquire)) return OfferResult::Poisoned;
        // The writer waits with nothing queued: no event of this seat can be
        // on its way, so this one goes out here when the connection takes it
        // at once, and only else is handed to the writer.
        if (small && state_->queue.empty() && !state_->writing && state_->conn->write_event_now(event))
            return OfferResult::Sent;
        if (state_->queue.size() >= seat_queue_events) return OfferResult::Overflow;
        state_->queue.push_back(event);
    }
    state_->cv.notify_one();
    return OfferResult::Sent;
}

bool SeatWriter::is_done() const {
    return state_->done.load(std::memory_order_acquire);
}
bool SeatWriter::is_poisoned() const {
    return state_->poisoned.load(std::memory_order_acquire);
}
bool SeatWriter::same_conn(const SeatConn& conn) const {
    return state_->conn->identity() == conn.identity();
}
SeatConn& SeatWriter::conn() const {
    return *state_->conn;
}

std::unique_ptr<SeatWriter> seat_writer_spawn(std::shared_ptr<SeatConn> conn,
                                              std::vector<vyn::wire::Envelope> replay, LeaseFlag lease_flag,
                                              std::string_view label) {
    auto state = std::make_shared<SeatWriter::State>();
    state->conn = std::move(conn);
    state->lease = std::move(lease_flag);
    std::string name = fmt::format("sub-writer-{}", label);
    try {
        std::thread thread([state, replay = std::move(replay), name]() mutable {
            sys::set_thread_name(name);
            seat_writer_run(state, std::move(replay));
        });
        return std::make_unique<SeatWriter>(std::move(state), std::move(thread));
    } catch (const std::system_error&) {
        throw std::logic_error("spawn seat writer thread");
    }
}

OfferResult seat_offer(SeatWriter& writer, const vyn::wire::Envelope& event) {
    return writer.offer(event);
}

bool seat_refuses_attach(const SeatWriter& writer, const SeatConn& conn) {
    return writer.is_poisoned() && !writer.is_done() && !writer.same_conn(conn);
}

// ---- presence hub

struct PresenceHub::Impl {
    mutable std::mutex mu;
    std::unique_ptr<SeatWriter> subscriber;
    std::deque<vyn::wire::NetPresenceEvent> events;
    std::uint64_t next_seq = 0;
};

PresenceHub::PresenceHub() : impl_(std::make_unique<Impl>()) {}
PresenceHub::~PresenceHub() = default;

bool presence_replay_admits(const vyn::wire::NetPresenceEvent& entry, std::uint64_t from_seq) {
    return entry.seq >= from_seq;
}

std::expected<std::uint64_t, std::string> PresenceHub::attach(std::shared_ptr<SeatConn> conn,
                                                              std::uint64_t from_seq) {
    std::lock_guard lock(impl_->mu);
    if (impl_->subscriber) {
        if (seat_refuses_attach(*impl_->subscriber, *conn))
            return std::unexpected(std::string("presence subscriber busy: prior subscriber still draining"));
        impl_->subscriber.reset();
    }
    conn->append_label("presence-subscriber");
    conn->lifecycle_event("presence-sub-attach", fmt::format("from_seq={}", from_seq));
    std::vector<vyn::wire::Envelope> replay;
    for (const auto& event : impl_->events)
        if (presence_replay_admits(event, from_seq)) replay.push_back(vyn::wire::net_presence_event(event));
    const std::uint64_t count = replay.size();
    impl_->subscriber = seat_writer_spawn(std::move(conn), std::move(replay), nullptr, "presence");
    return count;
}

void PresenceHub::publish(vyn::wire::NetPresenceEvent event) {
    std::lock_guard lock(impl_->mu);
    event.seq = impl_->next_seq++;
    impl_->events.push_back(event);
    while (impl_->events.size() > presence_ring_events)
        impl_->events.pop_front();
    if (!impl_->subscriber) return;
    const auto result = impl_->subscriber->offer(vyn::wire::net_presence_event(event));
    if (result == OfferResult::Sent) return;
    auto halted = std::move(impl_->subscriber);
    const auto reason = result == OfferResult::Overflow ? HaltReason::Overflow : HaltReason::Poisoned;
    halted->conn().lifecycle_event("presence-sub-halt", fmt::format("reason={}", halt_reason_word(reason)));
    halted.reset();
}

void PresenceHub::publish_connected(std::uint64_t conn_id, std::string node_hex,
                                    const nlohmann::ordered_json& remote_addr) {
    publish(vyn::wire::presence_connected(conn_id, std::move(node_hex), remote_addr));
}
void PresenceHub::publish_dial_failed(std::string node_hex, std::string_view stage, std::string_view error,
                                      const nlohmann::ordered_json& remote_addr) {
    publish(vyn::wire::presence_dial_failed(std::move(node_hex), stage, error, remote_addr));
}
void PresenceHub::publish_disconnected(std::uint64_t conn_id, std::string node_hex) {
    publish(vyn::wire::presence_disconnected(conn_id, std::move(node_hex)));
}

void PresenceHub::detach_if(const SeatConn& conn) {
    detach_if_identity(conn.identity());
}
void PresenceHub::detach_if_identity(std::uint64_t identity) {
    std::unique_ptr<SeatWriter> dropped;
    std::lock_guard lock(impl_->mu);
    if (impl_->subscriber && impl_->subscriber->conn().identity() == identity)
        dropped = std::move(impl_->subscriber);
}

std::uint64_t PresenceHub::next_seq() const {
    std::lock_guard lock(impl_->mu);
    return impl_->next_seq;
}
bool PresenceHub::has_subscriber() const {
    std::lock_guard lock(impl_->mu);
    return impl_->subscriber != nullptr;
}
std::vector<vyn::wire::NetPresenceEvent> PresenceHub::events() const {
    std::lock_guard lock(impl_->mu);
    return {impl_->events.begin(), impl_->events.end()};
}

}  // namespace vyn::net::host
