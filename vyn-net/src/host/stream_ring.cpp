/*
 * Keeps a stream's incoming bytes as numbered chunks, passes them to at most one live subscriber,
 * and lets a reader wait for room without holding a thread. A push stores a chunk and offers it to
 * the subscriber; an attach replays what is still held, after which pushes go on from there.
 * Functions taking a StreamRing reference do no locking, so their callers hold ring.mu, while
 * ring_when_room locks it itself and must be entered without it. RoomSignal has its own mutex and
 * a count that tells a waiter whether anything changed since it looked.
 */
#include "vyn/net/host/stream_ring.hpp"

#include <fmt/format.h>

#include <vector>

#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_events.hpp"

namespace vyn::net::host {

std::uint64_t RoomSignal::generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}
void RoomSignal::signal() {
    std::vector<std::function<void(bool)>> woken;
    {
        std::lock_guard lock(mu_);
        // The count moves and the list is taken under one lock, so a concurrent when_past either
        // sees the new count or has its callback in this batch; no wakeup is lost.
        ++generation_;
        woken.swap(waiting_);
    }
    cv_.notify_all();
    // Run after the lock is released: ring_when_room's callback calls generation() again, which
    // would deadlock on mu_.
    for (auto& then : woken)
        then(true);
}
void RoomSignal::when_past(std::uint64_t seen, std::function<void(bool)> then) {
    std::unique_lock lock(mu_);
    // With seen 4 and the count already 5 the callback runs at once on the caller's thread. Once
    // closed, it gets false whatever the count.
    if (closed_ || generation_ > seen) {
        const bool open = !closed_;
        lock.unlock();
        then(open);
        return;
    }
    waiting_.push_back(std::move(then));
}
bool RoomSignal::wait_past(std::uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || generation_ > seen; });
    return !closed_;
}
void RoomSignal::close() {
    std::vector<std::function<void(bool)>> woken;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        woken.swap(waiting_);
    }
    cv_.notify_all();
    for (auto& then : woken)
        then(false);
}

namespace {

// Gathers bytes over several pushes up to the first newline, which is not kept: "he" then "llo\nx"
// gives "hello". Length is tested first, so an overlong line is TooLong even if its newline has
// arrived.
void capture_first_line(FirstLine& line, std::string_view bytes) {
    if (line.state != FirstLineState::Collecting) return;
    const auto newline = bytes.find('\n');
    line.bytes.append(bytes.substr(0, newline));
    if (line.bytes.size() > first_line_max_bytes) {
        line.state = FirstLineState::TooLong;
        line.bytes = std::string();
    } else if (newline != std::string_view::npos) {
        line.state = FirstLineState::Complete;
    }
}

void offer_or_halt(StreamRing& ring, const vyn::wire::Envelope& event, bool small = true) {
    if (!ring.subscriber) return;
    const auto result = ring.subscriber->offer(event, small);
    if (result == OfferResult::Sent) return;
    stream_halt(ring, result == OfferResult::Overflow ? HaltReason::Overflow : HaltReason::Poisoned);
}

}  // namespace

void ring_push(StreamRing& ring, std::string_view bytes) {
    capture_first_line(ring.first_line, bytes);
    const std::uint64_t seq = ring.next_seq++;
    ring.chunks.push_back(Chunk{seq, std::string(bytes)});
    // Only the stream's first chunk announces activity. The callback runs under ring.mu and must
    // not take it.
    if (seq == 0 && ring.on_activity) ring.on_activity();
    // Only an unbounded ring drops old chunks: with capacity 3, pushing seq 3 drops seq 0. A
    // bounded one relies on its reader to wait.
    if (ring.bound == 0)
        while (ring.chunks.size() > ring.capacity)
            ring.chunks.pop_front();
    if (ring.subscriber)
        offer_or_halt(ring, vyn::wire::net_stream_data_event(ring.stream_id, seq, bytes),
                      bytes.size() <= seat_now_data_bytes);
}

void ring_mark_eof(StreamRing& ring) {
    if (!ring.eof && ring.on_activity) ring.on_activity();
    ring.eof = true;
    if (ring.subscriber) offer_or_halt(ring, vyn::wire::net_stream_eof_event(ring.stream_id, ring.next_seq));
}

// Returns the number of replayed events, the end included: chunks 5 to 7 with from_seq 6 and eof
// set give 3. The caller's lock keeps a push from slipping between the replay and the new writer.
std::expected<std::uint64_t, std::string> stream_attach(StreamRing& ring, std::shared_ptr<SeatConn> conn,
                                                        std::uint64_t from_seq) {
    if (ring.subscriber) {
        if (seat_refuses_attach(*ring.subscriber, *conn))
            return std::unexpected(
                fmt::format("stream {} subscriber busy: prior subscriber still draining", ring.stream_id));
        ring.subscriber.reset();
    }
    conn->append_label(fmt::format("stream-subscriber stream={}", ring.stream_id));
    conn->lifecycle_event("stream-sub-attach",
                          fmt::format("stream={} from_seq={}", ring.stream_id, from_seq));
    std::vector<vyn::wire::Envelope> replay;
    for (const auto& chunk : ring.chunks)
        if (chunk.seq >= from_seq)
            replay.push_back(vyn::wire::net_stream_data_event(ring.stream_id, chunk.seq, chunk.bytes));
    if (ring.eof) replay.push_back(vyn::wire::net_stream_eof_event(ring.stream_id, ring.next_seq));
    const std::uint64_t count = replay.size();
    // A fresh flag for each subscriber, so an earlier poisoning no longer makes stream_send
    // refuse.
    ring.lease_cancel = std::make_shared<std::atomic<bool>>(false);
    ring.subscriber = seat_writer_spawn(std::move(conn), std::move(replay), ring.lease_cancel,
                                        fmt::format("s{}", ring.stream_id));
    return count;
}

void stream_halt(StreamRing& ring, HaltReason reason) {
    if (!ring.subscriber) return;
    auto halted = std::move(ring.subscriber);
    halted->conn().lifecycle_event(
        "stream-sub-halt", fmt::format("stream={} reason={}", ring.stream_id, halt_reason_word(reason)));
    // Only poisoning cancels the lease; after an overflow the stream can still be sent on.
    if (reason == HaltReason::Poisoned) ring.lease_cancel->store(true, std::memory_order_release);
    halted.reset();
}

void stream_detach_if(StreamRing& ring, const SeatConn& conn) {
    if (ring.subscriber && ring.subscriber->same_conn(conn)) ring.subscriber.reset();
}

// Hands the writer over so that the caller can destroy it after releasing ring.mu, as
// stream_unsubscribe does.
std::unique_ptr<SeatWriter> stream_take_if(StreamRing& ring, const SeatConn& conn) {
    if (ring.subscriber && ring.subscriber->same_conn(conn)) return std::move(ring.subscriber);
    return nullptr;
}

std::pair<std::string, bool> ring_drain(StreamRing& ring) {
    std::string bytes;
    for (auto& chunk : ring.chunks)
        bytes += chunk.bytes;
    ring.chunks.clear();
    return {std::move(bytes), ring.eof};
}

std::pair<std::string, bool> ring_drain_capped(StreamRing& ring, std::size_t max_bytes) {
    std::string bytes;
    while (!ring.chunks.empty() && bytes.size() < max_bytes) {
        auto& chunk = ring.chunks.front();
        const auto room = max_bytes - bytes.size();
        // With max_bytes 10 and chunks of 6 and 8 bytes, this takes 6 and 4; the other 4 stay in
        // front under the same seq, and the end is not reported yet.
        if (chunk.bytes.size() > room) {
            bytes.append(chunk.bytes, 0, room);
            chunk.bytes.erase(0, room);
            break;
        }
        bytes += chunk.bytes;
        ring.chunks.pop_front();
    }
    return {std::move(bytes), ring.eof && ring.chunks.empty()};
}

void ring_set_bound(StreamRing& ring, std::size_t n) {
    ring.bound = n;
}

std::uint64_t ring_oldest_seq(const StreamRing& ring) {
    return ring.chunks.empty() ? ring.next_seq : ring.chunks.front().seq;
}

void ring_when_room(std::shared_ptr<StreamRing> ring, std::shared_ptr<RoomSignal> room,
                    std::function<void(bool)> then) {
    // Read before the ring is checked: a drain that signals in between leaves the count past seen,
    // so the wait ends at once instead of missing it.
    const auto seen = room->generation();
    bool has_room = false;
    {
        std::lock_guard lock(ring->mu);
        has_room = ring->bound == 0 || ring->chunks.size() < ring->bound;
    }
    if (has_room) {
        then(true);
        return;
    }
    room->when_past(seen, [ring, room, then = std::move(then)](bool open) mutable {
        if (!open) {
            then(false);
            return;
        }
        // A signal only hints at room, as a capped drain may remove no whole chunk, so the ring is
        // checked again.
        ring_when_room(std::move(ring), std::move(room), std::move(then));
    });
}

}  // namespace vyn::net::host
