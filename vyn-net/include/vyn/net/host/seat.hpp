#pragma once
// Seats: at most one subscriber per source of events (the presence hub, each
// peer stream), fed through a bounded queue by a writer thread of its own, so
// a slow or broken broker connection never holds up the network host. An event
// offered while that thread is idle with nothing queued is written by the
// offering thread itself when the connection takes it whole at once, so the
// common reply costs no wake of the writer. A
// subscriber that falls 1,024 events behind, or whose write fails, is halted
// and may re-attach to replay from the source's ring.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vyn::wire {
struct Envelope;
struct NetPresenceEvent;
}  // namespace vyn::wire

namespace vyn::net::host {

inline constexpr std::size_t seat_queue_events = 1024;
// The most bytes a stream's data event may carry to be offered for a write on
// the offering thread: in Base64 with its record it still makes a frame the
// connection takes whole at once. A larger one goes to the writer unencoded,
// so a bulk transfer's chunks are not encoded twice.
inline constexpr std::size_t seat_now_data_bytes = 1024;
inline constexpr std::size_t presence_ring_events = 4096;

enum class HaltReason { Poisoned, Overflow };
// "Poisoned" / "Overflow", as lifecycle lines spell them.
std::string_view halt_reason_word(HaltReason reason);

enum class OfferResult { Sent, Overflow, Poisoned };

// A subscriber's broker connection as a seat uses it (the broker side adapts
// its connection to this). `identity` is the broker connection's id: two
// handles of one connection share it, and a release names it.
class SeatConn {
  public:
    virtual ~SeatConn() = default;
    virtual bool write_event(const vyn::wire::Envelope& envelope) = 0;
    // Writes the event only if the connection takes it whole at once, with no
    // wait: true when written, false when nothing was (busy, too large to be
    // sure of, or broken). The seat's writer thread writes what this does not.
    virtual bool write_event_now(const vyn::wire::Envelope&) { return false; }
    virtual void append_label(std::string_view word) = 0;
    virtual void lifecycle_event(std::string_view event, std::string_view detail) = 0;
    virtual std::uint64_t identity() const = 0;
};

using LeaseFlag = std::shared_ptr<std::atomic<bool>>;

// One attached subscriber. Destroying it closes its queue and waits for its
// thread, which writes out what is still queued unless it is poisoned.
class SeatWriter {
  public:
    struct State;
    SeatWriter(std::shared_ptr<State> state, std::thread thread);
    ~SeatWriter();
    SeatWriter(const SeatWriter&) = delete;
    SeatWriter& operator=(const SeatWriter&) = delete;

    // `small`: the event is known to make a frame the connection may take at
    // once, so an idle writer's seat may write it here; else it is queued.
    OfferResult offer(const vyn::wire::Envelope& event, bool small = true);
    bool is_done() const;
    bool is_poisoned() const;
    bool same_conn(const SeatConn& conn) const;
    SeatConn& conn() const;

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Starts the writer thread, named "sub-writer-" and the label (cut to the 15
// bytes Linux keeps: "sub-writer-pres", "sub-writer-s12").
std::unique_ptr<SeatWriter> seat_writer_spawn(std::shared_ptr<SeatConn> conn,
                                              std::vector<vyn::wire::Envelope> replay, LeaseFlag lease_flag,
                                              std::string_view label);
OfferResult seat_offer(SeatWriter& writer, const vyn::wire::Envelope& event);

// The busy rule shared by presence and stream attaches: a poisoned writer still
// writing to another connection keeps its seat until it is done.
bool seat_refuses_attach(const SeatWriter& writer, const SeatConn& conn);

// The replay bound of a presence subscriber that attaches with `from_seq`:
// inclusive, so the entry numbered `from_seq` itself is replayed.
bool presence_replay_admits(const vyn::wire::NetPresenceEvent& entry, std::uint64_t from_seq);

// Connection events ("connected", "dial-failed", "disconnected"), numbered and
// kept in a ring of 4,096 for replay, pushed to at most one subscriber.
class PresenceHub {
  public:
    PresenceHub();
    ~PresenceHub();
    PresenceHub(const PresenceHub&) = delete;
    PresenceHub& operator=(const PresenceHub&) = delete;

    // The number of events replayed, or the busy refusal.
    std::expected<std::uint64_t, std::string> attach(std::shared_ptr<SeatConn> conn, std::uint64_t from_seq);
    void publish(vyn::wire::NetPresenceEvent event);
    void publish_connected(std::uint64_t conn_id, std::string node_hex,
                           const nlohmann::ordered_json& remote_addr);
    void publish_dial_failed(std::string node_hex, std::string_view stage, std::string_view error,
                             const nlohmann::ordered_json& remote_addr);
    void publish_disconnected(std::uint64_t conn_id, std::string node_hex);
    // Drops the subscriber if it writes to `conn`.
    void detach_if(const SeatConn& conn);
    void detach_if_identity(std::uint64_t identity);

    std::uint64_t next_seq() const;
    bool has_subscriber() const;
    // The events held, oldest first (for diagnostics and tests).
    std::vector<vyn::wire::NetPresenceEvent> events() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vyn::net::host
