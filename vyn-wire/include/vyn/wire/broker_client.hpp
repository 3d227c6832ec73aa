#pragma once
// The client end of one connection to the session broker's socket, used by the
// brain, the command line, the hubs and the peer pump. Two carriers: `Whole`
// reads each frame inline on the caller's thread and cannot bound a read;
// `Split` hands the read half to a "pump-ipc-reader" thread that queues every
// envelope, so a read can wait with a deadline without desynchronising the
// stream. Also the event loop that turns envelopes into typed messages, with
// the duplicate and gap rules of the numbered streams (output, peer stream
// data, presence). The request senders are in broker_requests.hpp.
//
//     auto client = broker_connect(broker_socket_name(home), now_unix_ms());
//     auto msg = brain_event_loop(*client, broker_deadline_instant(*client));

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/wire/bring_up_records.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/io_error.hpp"
#include "vyn/wire/net_records.hpp"
#include "vyn/wire/protocol.hpp"
#include "vyn/wire/seal_records.hpp"
#include "vyn/wire/session_list_records.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/spawn_records.hpp"
#include "vyn/wire/subscribe_records.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::wire {

// Which session `input` and `resize` address: none yet (holding a time in Unix
// milliseconds), or an active session id.
struct SessionSlot {
    bool active = false;
    std::uint64_t value = 0;  // the time when not active, else the session id

    static SessionSlot none(std::uint64_t at_ms) { return {false, at_ms}; }
    static SessionSlot session(std::uint64_t id) { return {true, id}; }
    bool operator==(const SessionSlot&) const = default;
};

// What the reader thread hands over: each envelope, or the error that ended it.
// Unbounded, so a slow consumer never stalls the reader.
struct EnvelopeQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::expected<Envelope, IoError>> items;
    bool sender_gone = false;    // the reader thread has ended
    bool receiver_gone = false;  // the client was dropped
    // Set by a waker: the next (or current) read returns at once with TimedOut,
    // so its caller can look at a source of its own (what a person typed).
    bool woken = false;
};

// The read side of a connection read on its user's own thread with deadlines:
// the bytes of a frame not yet whole, the wake a waker signals, and a descriptor
// of the user's whose readiness also ends a wait (what a person types).
struct PolledReader;

// How frames are read and written. Whole: the connection, no queue. Split: the
// write half, and the queue the reader thread fills from the read half. Letting
// go of a Split carrier (drop or overwrite) ends the connection, so its reader
// thread stops at once instead of holding the socket until the broker writes.
class BrokerCarrier {
  public:
    BrokerCarrier() = default;
    BrokerCarrier(StreamEnd conn, std::shared_ptr<EnvelopeQueue> queue)
        : conn_(std::move(conn)), queue_(std::move(queue)) {}
    BrokerCarrier(StreamEnd conn, std::shared_ptr<PolledReader> polled);
    BrokerCarrier(BrokerCarrier&& other) noexcept;
    BrokerCarrier& operator=(BrokerCarrier&& other) noexcept;
    ~BrokerCarrier() { release(); }

    const StreamEnd& conn() const { return *conn_; }
    EnvelopeQueue* queue() const { return queue_.get(); }
    std::weak_ptr<EnvelopeQueue> queue_handle() const { return queue_; }
    PolledReader* polled() const { return polled_.get(); }
    std::weak_ptr<PolledReader> polled_handle() const { return polled_; }

  private:
    void release();
    std::optional<StreamEnd> conn_;
    std::shared_ptr<EnvelopeQueue> queue_;   // Split only
    std::shared_ptr<PolledReader> polled_;  // Polled only
};

class BrokerClient {
  public:
    // The bound on each request's wait for its reply; set only on a Split client.
    std::optional<std::chrono::milliseconds> read_deadline;
    SessionSlot session;
    std::optional<std::uint64_t> presence_seq;
    std::map<std::uint64_t, std::uint64_t> stream_seqs;
    std::map<std::uint64_t, std::uint64_t> output_seqs;
    // Left to the callers that read it; the client never reads or changes it.
    SessionSlot idle_slot;
    std::uint64_t output_seq = 0;
    bool output_resync = false;

    // Whether its reads can wait with a deadline (Split or Polled).
    bool is_split() const { return carrier_.queue() != nullptr || carrier_.polled() != nullptr; }
    // Whether its reader takes binary frames (Polled only), so it may ask for them.
    bool reads_binary() const { return carrier_.polled() != nullptr; }

  private:
    friend std::expected<BrokerClient, IoError> broker_connect(std::string_view, std::uint64_t);
    friend std::expected<BrokerClient, IoError> broker_connect_with_reader(
        std::string_view, std::uint64_t, std::optional<std::chrono::milliseconds>, bool);
    friend std::expected<void, IoError> broker_write(BrokerClient&, const Envelope&);
    friend std::expected<void, IoError> broker_write_pair(BrokerClient&, const Envelope&, const Envelope&);
    friend std::expected<void, IoError> broker_write_frames(BrokerClient&, std::string_view, std::string_view);
    friend std::expected<void, IoError> broker_write_keys(BrokerClient&, std::uint64_t, std::string_view);
    friend std::expected<void, IoError> broker_hand_terminal(BrokerClient&, const HandTerminalReq&, int);
    friend std::expected<Envelope, IoError> broker_read_envelope(BrokerClient&, std::optional<Deadline>);
    friend std::expected<AnyFrame, IoError> broker_read_any(BrokerClient&, std::optional<Deadline>);
    friend std::expected<bool, IoError> broker_skip_waiting(BrokerClient&, std::string_view);
    friend std::function<void()> broker_waker(const BrokerClient&);
    friend std::expected<BrokerClient, IoError> broker_connect_polled(std::string_view, std::uint64_t,
                                                                     std::chrono::milliseconds);
    friend bool broker_wake_on_readable(BrokerClient&, int);
    friend std::optional<bool> broker_take_readable(BrokerClient&);

    BrokerClient(std::uint64_t now_ms)
        : session(SessionSlot::none(now_ms)), idle_slot(SessionSlot::none(now_ms)) {}

    BrokerCarrier carrier_;
};

// Connects with the Whole carrier and sends the brain hello; reads nothing back.
std::expected<BrokerClient, IoError> broker_connect(std::string_view socket_name, std::uint64_t now_ms);
// Connects with the Split carrier and starts "pump-ipc-reader". With `quiet`
// false the reader writes "PUMP_IPC_READER: spawned" and "...: exited" to
// standard error. Only this constructor takes a read deadline.
std::expected<BrokerClient, IoError> broker_connect_with_reader(
    std::string_view socket_name, std::uint64_t now_ms,
    std::optional<std::chrono::milliseconds> read_deadline, bool quiet);
// Connects with the Polled carrier: every read happens on the thread that asks
// for it, waiting on the socket itself with the read deadline, so an event costs
// no hand-over from a reader thread. For one thread that reads all the time.
std::expected<BrokerClient, IoError> broker_connect_polled(std::string_view socket_name, std::uint64_t now_ms,
                                                           std::chrono::milliseconds read_deadline);
// A Polled client's reads also end (TimedOut, as a waker's do) while `fd` is
// readable; -1 stops that. False for another carrier, which cannot.
bool broker_wake_on_readable(BrokerClient& client, int fd);
// Whether a read ended because that descriptor was readable since the last
// asking (which clears it), so its reader needs no look of its own to know;
// none for another carrier, which cannot tell.
std::optional<bool> broker_take_readable(BrokerClient& client);
// Connects again until one attempt succeeds or `attempts` have failed, pausing
// between them; the last failure is returned. For a process that starts while
// its broker may still be binding (the brain tries 300 times, 10 ms apart).
std::expected<BrokerClient, IoError> broker_connect_retrying(std::string_view socket_name, unsigned attempts,
                                                             std::chrono::milliseconds pause);

// Writes one envelope; `broker_send` builds it from the protocol table.
std::expected<void, IoError> broker_write(BrokerClient& client, const Envelope& envelope);
// Writes two envelopes back to back in one write, so the broker wakes once for
// both; neither is written when either cannot be encoded.
std::expected<void, IoError> broker_write_pair(BrokerClient& client, const Envelope& first, const Envelope& second);
// The same with two frames already encoded (`encode_frame`), for a request
// sent unchanged again and again.
std::expected<void, IoError> broker_write_frames(BrokerClient& client, std::string_view first,
                                                 std::string_view second);
// Keys for the session as one binary frame (binary_frame.hpp): for a controller
// whose subscription the broker answered "binary", with at most
// binary_frame_data_bytes; more goes as "input".
std::expected<void, IoError> broker_write_keys(BrokerClient& client, std::uint64_t session_id,
                                               std::string_view bytes);
// Hands the controller's terminal (`terminal_fd`, which stays the caller's
// too) to the broker: "hand-terminal" with the descriptor on its first byte.
// Only for a controller whose subscription the broker answered "hand".
std::expected<void, IoError> broker_hand_terminal(BrokerClient& client, const HandTerminalReq& request,
                                                  int terminal_fd);
// Sends one request of the protocol table with its record, with none for a
// word without one, or with the payload passed on for a word that takes any.
template <RequestKind K>
std::expected<void, IoError> broker_send(BrokerClient& client, const typename K::Record& record) {
    return broker_write(client, envelope_of<K>(record));
}
template <RequestKind K>
requires RecordlessKind<K> std::expected<void, IoError> broker_send(BrokerClient& client) {
    return broker_write(client, envelope_of<K>());
}
template <RequestKind K>
requires PassThroughKind<K> std::expected<void, IoError> broker_send(BrokerClient& client, Json payload) {
    return broker_write(client, envelope_of<K>(std::move(payload)));
}
// Now plus the read deadline, or none when the client has none.
std::optional<Deadline> broker_deadline_instant(const BrokerClient& client);
// Fails (Other) when the client cannot bound its waits: operations that wait on a remote peer.
std::expected<void, IoError> require_pump_brain(const BrokerClient& client, std::string_view label);
// The active session, or not found: "no active session".
std::expected<std::uint64_t, IoError> active_session(const BrokerClient& client);
inline std::uint64_t output_seq(const BrokerClient& client) {
    return client.output_seq;
}

// True exactly when VYN_PUMP_TRACE is "1".
bool pump_trace_enabled();
// `pump_trace_enabled` as it was on the first call in this process.
bool pump_trace_cached();
// Wall-clock milliseconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_unix_ms();
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point at);
// "wall_ms=<ms> mono_ms=<ms>": the wall clock, and the milliseconds since this
// process first asked; ends connection trace lines.
std::string conn_trace_suffix();

// ---- Reading -----------------------------------------------------------------

// The next envelope. A Whole client refuses a deadline (nothing is read); a
// Split client waits at most until it, and still returns an envelope already
// queued when the deadline has passed.
std::expected<Envelope, IoError> broker_read_envelope(BrokerClient& client,
                                                      std::optional<Deadline> deadline_at);
// The next frame of either form: a Polled client's reader takes binary
// frames as they are; any other client gives its envelopes.
std::expected<AnyFrame, IoError> broker_read_any(BrokerClient& client, std::optional<Deadline> deadline_at);
// For an answer the caller discards: a Polled client drops the next frame
// unread when it is already in (or on the socket now) and is a `kind` frame;
// true then. False leaves the next frame, and any wait for it, to a read.
std::expected<bool, IoError> broker_skip_waiting(BrokerClient& client, std::string_view kind);
// Callable from any thread, also after the client is gone (it does nothing
// then): ends the Split client's current or next read with TimedOut when no
// envelope is queued, so a loop that also waits on another source wakes the
// moment that source has something. Empty for a Whole client.
std::function<void()> broker_waker(const BrokerClient& client);

struct OutputMsg {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    std::string bytes;
};

struct StreamDataMsg {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::string bytes;
};

// "net-dial-submitted": its payload is not read.
struct NetDialSubmitted {};

// Any kind word the event loop has no record for, handed back whole.
struct OtherMsg {
    Envelope envelope;
};

using InboundMsg =
    std::variant<OutputMsg, Spawned, SpawnConflict, BroughtUpReply, SealCeremonyReply, SealCeremonyOpenEvent,
                 SealCeremonyResultEvent, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent,
                 ViewerEvictedEvent, AppliedEvent, NetStatusReply, NetDialed, NetDialSubmitted,
                 NetStreamOpened, NetSent, NetStreamsReply, SessionsReply, PairJoinReply, MetMember,
                 StreamDataMsg, NetStreamEof, NetPresenceEvent, ErrorEvent, OtherMsg>;

// Turns one envelope into its message: decodes the kind's record (invalid data
// with the decoder's message when it does not fit) and applies the numbering
// rules. Empty: a duplicate, discarded. The client's counters move here only.
std::expected<std::optional<InboundMsg>, IoError> brain_accept_envelope(BrokerClient& client,
                                                                        Envelope envelope);
// The next message, skipping duplicates; one deadline bounds every read of the call.
std::expected<InboundMsg, IoError> brain_event_loop(BrokerClient& client,
                                                    std::optional<Deadline> deadline_at);

}  // namespace vyn::wire
