#pragma once
// The ring of one peer stream: numbered chunks of what the peer sent, its first
// line (the record that says what the stream carries), its end, and at most one
// subscriber. Lossy rings keep the newest `capacity` chunks; a bounded ring
// keeps everything and its reader stops while `bound` chunks are held, until a
// consumer takes chunks out and signals `room`.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyn/net/host/seat.hpp"

namespace vyn::net::host {

inline constexpr std::size_t first_line_max_bytes = 65'536;
inline constexpr std::size_t stream_read_chunk_bytes = 65'536;
inline constexpr std::size_t default_ring_chunks = 4096;

enum class FirstLineState { Collecting, Complete, TooLong };

struct FirstLine {
    FirstLineState state = FirstLineState::Collecting;
    std::string bytes;  // gathered so far, or the complete line without its newline
};

struct Chunk {
    std::uint64_t seq = 0;
    std::string bytes;
};

// A wake-up for a reader waiting on a full bounded ring. A signal given between
// the reader's look at the ring and its wait is not lost: the reader waits for
// a generation past the one it saw.
class RoomSignal {
  public:
    std::uint64_t generation() const;
    void signal();
    // Waits until a signal past `seen` or a close; false once closed.
    bool wait_past(std::uint64_t seen);
    // The same without a thread: `then` runs once, with false after a close,
    // on the thread that signals or closes (at once when either is already past).
    void when_past(std::uint64_t seen, std::function<void(bool)> then);
    void close();

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
    bool closed_ = false;
    std::vector<std::function<void(bool)>> waiting_;
};

struct StreamRing {
    explicit StreamRing(std::uint64_t id, std::size_t ring_capacity)
        : stream_id(id), capacity(ring_capacity) {}

    std::mutex mu;
    FirstLine first_line;
    std::unique_ptr<SeatWriter> subscriber;
    std::deque<Chunk> chunks;
    LeaseFlag lease_cancel = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t stream_id;
    std::uint64_t next_seq = 0;
    const std::size_t capacity;
    std::size_t bound = 0;  // 0: lossy
    bool eof = false;
    // Called (with the ring locked) at its first chunk and at its end, so a
    // consumer that waits for streams wakes; none for the streams we open.
    std::function<void()> on_activity;
};

// With the ring locked.
void ring_push(StreamRing& ring, std::string_view bytes);
void ring_mark_eof(StreamRing& ring);
std::expected<std::uint64_t, std::string> stream_attach(StreamRing& ring, std::shared_ptr<SeatConn> conn,
                                                        std::uint64_t from_seq);
void stream_halt(StreamRing& ring, HaltReason reason);
void stream_detach_if(StreamRing& ring, const SeatConn& conn);
std::unique_ptr<SeatWriter> stream_take_if(StreamRing& ring, const SeatConn& conn);
// Every chunk's bytes, oldest first, and whether the stream has ended. The
// caller signals `room`.
std::pair<std::string, bool> ring_drain(StreamRing& ring);
// The same, at most `max_bytes` of them: what does not fit stays held (the
// part of a chunk that was cut keeps its number), and the end is reported
// only once nothing is left.
std::pair<std::string, bool> ring_drain_capped(StreamRing& ring, std::size_t max_bytes);
void ring_set_bound(StreamRing& ring, std::size_t n);
std::uint64_t ring_oldest_seq(const StreamRing& ring);

// Takes the ring's lock itself: `then` runs once a bounded ring has room
// (true) or `room` is closed (false), at once when the ring already has room
// or is lossy.
void ring_when_room(std::shared_ptr<StreamRing> ring, std::shared_ptr<RoomSignal> room,
                    std::function<void(bool)> then);

}  // namespace vyn::net::host
