/*
 * Connects to the broker's socket, greets it as the brain and turns the frames that come back into
 * messages. A client reads in one of three ways: directly on the calling thread without deadlines,
 * from a queue that a detached reader thread fills, or by polling the socket together with a wake
 * event. The read functions hide which one is in use. The event loop passes what they return to
 * acceptors, which check sequence numbers against counters kept in the client and drop duplicates.
 * The function from broker_waker can end a queued or polled wait from another thread.
 */
#include "vyn/wire/broker_client.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <unordered_map>

#include <fmt/format.h>

#include "vyn/proto/base64.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/term_child.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/sys/tty_screen.hpp"

namespace vyn::wire {

namespace {

constexpr std::string_view unsupported_deadline_text =
    "brain IPC read deadline cannot be honored on the blocking (Whole) carrier — it reads the frame inline, "
    "so a "
    "timeout would abandon a half-read frame and desync the conn. Build the client with "
    "`Brain::cold_start_pump` "
    "(the Split reader-thread carrier), which bounds every read; or pass no deadline to read unbounded on "
    "purpose";
constexpr std::string_view reader_ended_text = "brain IPC reader thread ended (conn closed)";
constexpr std::string_view deadline_elapsed_text = "brain IPC read deadline elapsed";
// A wake and an elapsed deadline both go out through IoError::timed_out; only the text tells them
// apart.
constexpr std::string_view woken_text = "brain IPC read woken";

// Returns a stream only once its hello has been written, so the connect functions can hand it out
// for requests at once. On a failed hello the stream is dropped here.
std::expected<Stream, IoError> open_and_greet(std::string_view socket_name) {
    auto stream = transport_connect(socket_name);
    if (!stream) return std::unexpected(stream.error());
    // Every user of this client speaks as the brain; the broker sends no hello back.
    if (auto sent = send_hello(*stream, Role::Brain); !sent) return std::unexpected(sent.error());
    // The explicit move is needed: `*stream` is not itself a local variable, so it would not be
    // moved on return by itself.
    return std::move(*stream);
}

// The reader never interprets a frame: it hands each envelope (or the error that
// ends it) to the client's thread.
void run_reader(RecvHalf half, std::shared_ptr<EnvelopeQueue> queue, bool quiet) {
    sys::set_thread_name("pump-ipc-reader");
    if (!quiet) proto::emit_line("PUMP_IPC_READER: spawned");
    for (;;) {
        auto got = read_frame(half);
        // Noted before `got` is moved into the queue, so that leaving the loop does not rest on a
        // moved-from value.
        const bool failed = !got.has_value();
        {
            std::lock_guard lock(queue->mu);
            // Checked under the same lock as the push: once release() has set the flag, nothing
            // more is queued. The thread holds its own share of the queue, so the queue is still
            // there after the client is gone.
            if (queue->receiver_gone) break;
            queue->items.push_back(std::move(got));
        }
        queue->cv.notify_one();
        // The error has been queued as the last item, so the client sees the real cause first and
        // the general "reader ended" text only on later reads.
        if (failed) break;
    }
    if (!quiet) proto::emit_line("PUMP_IPC_READER: exited");
    {
        // Set under the lock, so a client between testing its condition and going to sleep cannot
        // miss the change.
        std::lock_guard lock(queue->mu);
        queue->sender_gone = true;
    }
    queue->cv.notify_all();
}

// A wait of a Polled read: the deadline's time left in whole milliseconds
// (rounded up, so a wait never ends before its deadline), none without one.
std::optional<std::chrono::milliseconds> polled_wait_left(const std::optional<Deadline>& deadline_at) {
    if (!deadline_at) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_at - std::chrono::steady_clock::now());
    // With 0.4 ms left the wait is 1 ms. A deadline already past gives a negative count, raised to
    // 0 so that the wait only looks at what is ready.
    return std::max(left, std::chrono::milliseconds(0));
}

IoError invalid(const RecordError& error) {
    return IoError::invalid_data(error.text());
}

template <class R>
std::expected<std::optional<InboundMsg>, IoError> decoded(const Envelope& envelope) {
    auto record = decode_record<R>(envelope.payload);
    if (!record) return std::unexpected(invalid(record.error()));
    // The optional is filled here in every case; an empty one is how the numbered acceptors report
    // a duplicate.
    return std::optional<InboundMsg>(std::move(*record));
}

std::expected<std::string, IoError> payload_bytes(std::string_view b64) {
    auto bytes = proto::b64_decode(b64);
    if (!bytes) return std::unexpected(IoError::invalid_data(bytes.error().text()));
    return std::move(*bytes);
}

// The numbering rules of a session's output, for a chunk that came either as
// "output" or as a binary frame: false for a duplicate, to be discarded.
std::expected<bool, IoError> output_numbered(BrokerClient& c, std::uint64_t session_id, std::uint64_t seq,
                                             bool sync) {
    // An empty map means one counter serves the whole connection and the session id is not looked
    // at. This function adds entries only once the map holds one, so it does not switch to
    // per-session tracking by itself.
    if (c.output_seqs.empty()) {
        // A resync takes the next chunk's number as the expected one, whatever it is, and holds
        // for that one chunk.
        if (c.output_resync) {
            c.output_seq = seq;
            c.output_resync = false;
        }
        if (seq < c.output_seq) return false;
        // When 7 is expected, 5 is a duplicate, 7 is accepted and 9 is an error. With `sync` set,
        // 9 is accepted as well and 10 is expected next.
        if (seq != c.output_seq && !sync) {
            return std::unexpected(
                IoError::invalid_data(fmt::format("output gap: got seq {} want {}", seq, c.output_seq)));
        }
        c.output_seq = seq + 1;
        return true;
    }
    // Per-session tracking follows several sessions at once and accepts
    // forward jumps: a session joined mid-stream starts wherever it is.
    auto [entry, fresh] = c.output_seqs.try_emplace(session_id, seq);
    (void)fresh;
    // try_emplace leaves a known session's entry alone and starts a new one at this chunk's
    // number, so a first chunk is never a duplicate. When 4 is expected, 9 is accepted and moves
    // the entry to 10; a later 8 is dropped.
    if (seq < entry->second) return false;
    entry->second = seq + 1;
    return true;
}

std::expected<std::optional<InboundMsg>, IoError> accept_output(BrokerClient& c, const Envelope& envelope) {
    auto event = decode_record<OutputEvent>(envelope.payload);
    if (!event) return std::unexpected(invalid(event.error()));
    // Numbering comes before the Base64 decoding, so a duplicate is dropped without decoding its
    // data.
    auto fresh = output_numbered(c, event->session_id, event->seq, event->sync);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // An empty optional is no error: it tells the event loop to read on.
    if (!*fresh) return std::optional<InboundMsg>();
    auto bytes = payload_bytes(event->data_b64);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<InboundMsg>(OutputMsg{event->session_id, event->seq, std::move(*bytes)});
}

// A live chunk that came as a binary frame: the same numbering, no decoding.
std::expected<std::optional<InboundMsg>, IoError> accept_binary(BrokerClient& c, const BinaryFrame& frame) {
    if (frame.kind != BinaryKind::Output)
        return std::unexpected(IoError::invalid_data("a binary frame of keys from the broker"));
    // A binary frame has no sync mark, so with the single counter a forward jump is an error
    // unless a resync is pending.
    auto fresh = output_numbered(c, frame.session_id, frame.seq, false);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (!*fresh) return std::optional<InboundMsg>();
    // The bytes are copied into the message, which may then outlive whatever the frame views.
    return std::optional<InboundMsg>(OutputMsg{frame.session_id, frame.seq, std::string(frame.bytes)});
}

std::expected<std::optional<InboundMsg>, IoError> accept_stream_data(BrokerClient& c,
                                                                     const Envelope& envelope) {
    auto data = decode_record<NetStreamData>(envelope.payload);
    if (!data) return std::unexpected(invalid(data.error()));
    // The first chunk seen of a stream sets where its numbering starts. After that the numbers
    // must follow each other: if the first is 3, another 3 is dropped, 4 is accepted, and 5 in
    // place of 4 is an error. Unlike session output, no forward jump is let through.
    auto [entry, fresh] = c.stream_seqs.try_emplace(data->stream_id, data->seq);
    (void)fresh;
    if (data->seq < entry->second) return std::optional<InboundMsg>();
    if (data->seq > entry->second) {
        return std::unexpected(IoError::invalid_data(
            fmt::format("stream {} gap: got seq {} want {}", data->stream_id, data->seq, entry->second)));
    }
    // Advanced only past a chunk that was in order; a gap leaves the expected number as it was.
    entry->second = data->seq + 1;
    auto bytes = payload_bytes(data->data_b64);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<InboundMsg>(StreamDataMsg{data->stream_id, data->seq, std::move(*bytes)});
}

std::expected<std::optional<InboundMsg>, IoError> accept_presence(BrokerClient& c, const Envelope& envelope) {
    auto event = decode_record<NetPresenceEvent>(envelope.payload);
    if (!event) return std::unexpected(invalid(event.error()));
    // The first event sets the start, since presence may be joined at any number. From then on a
    // lower number is dropped and a higher one is an error.
    if (!c.presence_seq) c.presence_seq = event->seq;
    if (event->seq < *c.presence_seq) return std::optional<InboundMsg>();
    if (event->seq > *c.presence_seq) {
        return std::unexpected(IoError::invalid_data(
            fmt::format("presence gap: got seq {} want {}", event->seq, *c.presence_seq)));
    }
    // Must come before the return below, which moves the event away.
    c.presence_seq = event->seq + 1;
    return std::optional<InboundMsg>(std::move(*event));
}

using Acceptor = std::expected<std::optional<InboundMsg>, IoError> (*)(BrokerClient&, const Envelope&);

template <class R>
std::expected<std::optional<InboundMsg>, IoError> plain(BrokerClient&, const Envelope& envelope) {
    return decoded<R>(envelope);
}

std::expected<std::optional<InboundMsg>, IoError> dial_submitted(BrokerClient&, const Envelope&) {
    // The payload is not read: the word alone is the message.
    return std::optional<InboundMsg>(NetDialSubmitted{});
}

template <AnswerKind K>
std::pair<const std::string_view, Acceptor> accept_with(Acceptor acceptor) {
    return {K::word, acceptor};
}

// A word whose message is its record as it reads.
template <AnswerKind K>
std::pair<const std::string_view, Acceptor> accept_plain() {
    return {K::word, &plain<typename K::Record>};
}

// Maps each word to the function that turns its envelope into a message. The table is built once,
// on first use, and its keys are views, so the words must live as long as the program. A new word
// needs a row here and a record that InboundMsg can hold; without a row its envelope comes out as
// an OtherMsg.
const std::unordered_map<std::string_view, Acceptor>& acceptors() {
    static const std::unordered_map<std::string_view, Acceptor> table{
        accept_with<kind::Output>(&accept_output),
        accept_plain<kind::SpawnConflict>(),
        accept_plain<kind::BroughtUp>(),
        accept_plain<kind::SealCeremonyReply>(),
        accept_plain<kind::SealCeremonyOpen>(),
        accept_plain<kind::SealCeremonyResult>(),
        accept_plain<kind::Spawned>(),
        accept_plain<kind::Exit>(),
        accept_plain<kind::Subscribed>(),
        accept_plain<kind::Size>(),
        accept_plain<kind::Displaced>(),
        accept_plain<kind::ViewerEvicted>(),
        accept_plain<kind::Applied>(),
        accept_plain<kind::NetStatusReply>(),
        accept_plain<kind::NetDialed>(),
        accept_with<kind::NetDialSubmitted>(&dial_submitted),
        accept_plain<kind::NetStreamOpened>(),
        accept_plain<kind::NetSent>(),
        accept_plain<kind::NetStreamsReply>(),
        accept_plain<kind::SessionsReply>(),
        accept_plain<kind::PairJoined>(),
        accept_plain<kind::MetMember>(),
        accept_with<kind::NetStreamData>(&accept_stream_data),
        accept_plain<kind::NetStreamEof>(),
        accept_with<kind::NetPresenceEvent>(&accept_presence),
        accept_plain<kind::Error>(),
    };
    return table;
}

}  // namespace

// State of a polled carrier. The carrier shares ownership of it, while a waker holds it weakly and
// touches only `wake`; the other members belong to the reading thread and have no lock.
struct PolledReader {
    // Holds bytes read from the socket but not yet taken, which may be part of a frame or several
    // frames.
    FrameBuffer frames;
    sys::WakeEvent wake;
    // A plain number that this struct does not close: whoever set it must keep it open while reads
    // run. A negative value means there is none.
    int also_fd = -1;
    bool also_ready = false;  // a read ended because also_fd was readable
    bool ended = false;       // the socket reached its end
};

BrokerCarrier::BrokerCarrier(StreamEnd conn, std::shared_ptr<PolledReader> polled)
    : conn_(std::move(conn)), polled_(std::move(polled)) {}

BrokerCarrier::BrokerCarrier(BrokerCarrier&& other) noexcept
    : conn_(std::move(other.conn_)), queue_(std::move(other.queue_)), polled_(std::move(other.polled_)) {
    // A moved-from optional still counts as holding a value. The reset leaves `other` plainly
    // without a connection rather than with an end that has no socket.
    other.conn_.reset();
}

BrokerCarrier& BrokerCarrier::operator=(BrokerCarrier&& other) noexcept {
    // Without this test, assigning a carrier to itself would release its own connection before
    // taking it over.
    if (this != &other) {
        // The old connection is let go first, so that its reader thread is told to stop while the
        // queue is still at hand.
        release();
        conn_ = std::move(other.conn_);
        queue_ = std::move(other.queue_);
        polled_ = std::move(other.polled_);
        other.conn_.reset();
    }
    return *this;
}

// Ends the carrier; calling it again does nothing. With a reader thread, dropping this half would
// not close the socket, because the thread holds the other half, so the connection is shut down
// explicitly. The flag is set before that: the read woken by the shutdown then finds the receiver
// gone and queues nothing.
void BrokerCarrier::release() {
    if (queue_) {
        {
            std::lock_guard lock(queue_->mu);
            queue_->receiver_gone = true;
        }
        // The reader is not joined; ending the connection wakes its blocked read.
        if (conn_) conn_->shutdown();
    }
    queue_.reset();
    polled_.reset();
    conn_.reset();
}

std::expected<BrokerClient, IoError> broker_connect(std::string_view socket_name, std::uint64_t now_ms) {
    auto stream = open_and_greet(socket_name);
    if (!stream) return std::unexpected(stream.error());
    BrokerClient client(now_ms);
    // The empty queue pointer picks the direct carrier: with neither queue nor polled reader,
    // broker_read_envelope reads on the calling thread and refuses deadlines.
    client.carrier_ = BrokerCarrier(std::move(*stream), std::shared_ptr<EnvelopeQueue>());
    return client;
}

std::expected<BrokerClient, IoError> broker_connect_with_reader(
    std::string_view socket_name, std::uint64_t now_ms,
    std::optional<std::chrono::milliseconds> read_deadline, bool quiet) {
    auto stream = open_and_greet(socket_name);
    if (!stream) return std::unexpected(stream.error());
    // The receive half goes to the reader thread and the send half stays with the client; both
    // share one socket.
    auto [recv, send] = split(std::move(*stream));
    auto queue = std::make_shared<EnvelopeQueue>();
    try {
        // The thread can be detached because it owns all it uses: its half of the stream and a
        // share of the queue. Starting it throws when the system has no thread to give, which
        // becomes an ordinary error here.
        std::thread(run_reader, std::move(recv), queue, quiet).detach();
    } catch (const std::system_error& e) {
        send.shutdown();
        return std::unexpected(IoError{IoError::Kind::Other,
                                       fmt::format("spawn pump-ipc-reader thread: {}", e.what()), e.code()});
    }
    BrokerClient client(now_ms);
    // The client's share of the queue can be moved now, since the thread was given a copy.
    client.carrier_ = BrokerCarrier(std::move(send), std::move(queue));
    client.read_deadline = read_deadline;
    return client;
}

std::expected<BrokerClient, IoError> broker_connect_polled(std::string_view socket_name, std::uint64_t now_ms,
                                                           std::chrono::milliseconds read_deadline) {
    // Made before connecting, so that a failure here does not leave the broker with a greeted
    // connection that ends at once.
    auto wake = sys::WakeEvent::create();
    if (!wake) return std::unexpected(IoError::from_os(wake.error()));
    auto stream = open_and_greet(socket_name);
    if (!stream) return std::unexpected(stream.error());
    BrokerClient client(now_ms);
    client.carrier_ =
        BrokerCarrier(std::move(*stream), std::make_shared<PolledReader>(
                                               PolledReader{FrameBuffer::with_binary(), std::move(*wake), -1, false}));
    client.read_deadline = read_deadline;
    return client;
}

// Lets a polled read also end when `fd` becomes readable. A later call replaces the descriptor,
// and a negative one turns this off. False means the carrier is not polled and nothing was set.
bool broker_wake_on_readable(BrokerClient& client, int fd) {
    auto* polled = client.carrier_.polled();
    if (!polled) return false;
    polled->also_fd = fd;
    return true;
}

// None means that the carrier cannot watch a second descriptor. Otherwise the answer is whether a
// read ended because of it, and asking clears the mark, so one such read is reported once.
std::optional<bool> broker_take_readable(BrokerClient& client) {
    auto* polled = client.carrier_.polled();
    if (!polled) return std::nullopt;
    return std::exchange(polled->also_ready, false);
}

std::expected<BrokerClient, IoError> broker_connect_retrying(std::string_view socket_name, unsigned attempts,
                                                             std::chrono::milliseconds pause) {
    // The result when `attempts` is 0; any attempt overwrites it.
    std::expected<BrokerClient, IoError> last =
        std::unexpected(IoError{IoError::Kind::Other, "no attempt made", {}});
    for (unsigned i = 0; i < attempts; ++i) {
        // The pause lies between attempts, not before the first or after the last: 3 attempts with
        // 100 ms pause for 200 ms at most.
        if (i > 0) std::this_thread::sleep_for(pause);
        last = broker_connect(socket_name, now_unix_ms());
        if (last) break;
    }
    return last;
}

std::expected<void, IoError> broker_write(BrokerClient& client, const Envelope& envelope) {
    return write_frame(client.carrier_.conn(), envelope);
}

// Encodes both envelopes before writing a byte, so one that cannot be encoded leaves neither sent.
// They then go out in one write_all call, the first ahead of the second.
std::expected<void, IoError> broker_write_pair(BrokerClient& client, const Envelope& first, const Envelope& second) {
    auto a = encode_frame(first);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = encode_frame(second);
    if (!b) return std::unexpected(std::move(b.error()));
    return client.carrier_.conn().socket().write_all(std::as_bytes(std::span(*a)), std::as_bytes(std::span(*b)));
}

// Takes frames that are already encoded and writes them unchecked; anything but whole frames would
// put the broker out of step with the stream.
std::expected<void, IoError> broker_write_frames(BrokerClient& client, std::string_view first,
                                                 std::string_view second) {
    return client.carrier_.conn().socket().write_all(std::as_bytes(std::span(first)),
                                                     std::as_bytes(std::span(second)));
}

// The time counts from this call. To bound a whole exchange, take the instant once and pass it to
// each read; asking again before every read would start the time anew.
std::optional<Deadline> broker_deadline_instant(const BrokerClient& client) {
    if (!client.read_deadline) return std::nullopt;
    return std::chrono::steady_clock::now() + *client.read_deadline;
}

std::expected<void, IoError> require_pump_brain(const BrokerClient& client, std::string_view label) {
    // The test is whether a read deadline is configured; the kind of carrier is not looked at.
    if (broker_deadline_instant(client)) return {};
    return std::unexpected(IoError{
        IoError::Kind::Other,
        fmt::format(
            "{} needs a pump-mode brain (Brain::cold_start_pump): a blocking carrier cannot time out a peer "
            "that accepts the stream and then never answers - its reads do not IGNORE a deadline, they "
            "REFUSE one",
            label),
        {}});
}

std::expected<std::uint64_t, IoError> active_session(const BrokerClient& client) {
    // The value means something only while the session is marked active, so callers should come
    // through here rather than read it directly.
    if (client.session.active) return client.session.value;
    return std::unexpected(IoError{IoError::Kind::NotFound, "no active session", {}});
}

bool pump_trace_enabled() {
    return proto::tunable_on("VYN_PUMP_TRACE");
}

bool pump_trace_cached() {
    // Asked once per process: a change of the setting after the first call goes unnoticed here.
    static const bool cached = pump_trace_enabled();
    return cached;
}

std::uint64_t unix_ms_of(std::chrono::system_clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // A time before 1970 gives a negative count, which the cast would turn into a huge number (-1
    // into 18446744073709551615); it becomes 0 instead.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_ms() {
    return unix_ms_of(std::chrono::system_clock::now());
}

std::string conn_trace_suffix() {
    // Set by the first call, so mono_ms counts from that call and not from the program's start.
    // Being steady, it still orders trace lines when the wall clock is changed.
    static const auto origin = std::chrono::steady_clock::now();
    const auto mono = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin);
    return fmt::format("wall_ms={} mono_ms={}", now_unix_ms(), mono.count());
}

namespace {

std::expected<AnyFrame, IoError> polled_read_any(const StreamEnd& conn, PolledReader& reader,
                                                 const std::optional<Deadline>& deadline_at) {
    for (;;) {
        // Buffered frames come before any wait: one fill may bring several, and the socket does
        // not report as readable for bytes already taken from it.
        if (auto frame = reader.frames.next_any()) return std::move(*frame);
        // Tested after the buffer, so whole frames that came before the end are still delivered.
        if (reader.ended) return std::unexpected(IoError::unexpected_eof());
        // The wake first, then the socket: a whole frame already waiting is
        // still read when the caller's other source also has something.
        std::array<int, 3> fds{reader.wake.fd(), conn.raw_handle(), reader.also_fd};
        // The second source is last in the array, so leaving it out only shortens the span and the
        // indexes 0 and 1 keep their meaning.
        const std::size_t count = reader.also_fd >= 0 ? 3 : 2;
        auto ready = sys::wait_readable(std::span<const int>(fds.data(), count), polled_wait_left(deadline_at));
        if (!ready) return std::unexpected(IoError::from_os(ready.error()));
        if (!*ready) {
            // A wait that ended with nothing ready counts as elapsed only when the clock agrees;
            // otherwise the remaining time is worked out again.
            if (deadline_at && std::chrono::steady_clock::now() < *deadline_at) continue;
            return std::unexpected(IoError::timed_out(std::string(deadline_elapsed_text)));
        }
        if (**ready == 0) {
            // Drained so that the signal ends this read and does not end the next one as well.
            reader.wake.drain();
            return std::unexpected(IoError::timed_out(std::string(woken_text)));
        }
        if (**ready == 2) {
            // The descriptor itself is not read here. It stays readable until the caller empties
            // it, and until then further reads with no frame to return will end here too.
            reader.also_ready = true;
            return std::unexpected(IoError::timed_out(std::string(woken_text)));
        }
        auto filled = reader.frames.fill(conn);
        if (!filled) return std::unexpected(std::move(filled.error()));
        // The end is only noted: the next round first takes what the buffer still holds and then
        // reports it.
        if (!*filled) reader.ended = true;
    }
}

// A reader that wants envelopes (a request's wait for its answer) gets a live
// chunk that came binary as the "output" it stands for.
std::expected<Envelope, IoError> polled_read(const StreamEnd& conn, PolledReader& reader,
                                             const std::optional<Deadline>& deadline_at) {
    auto frame = polled_read_any(conn, reader, deadline_at);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (auto* envelope = std::get_if<Envelope>(&*frame)) return std::move(*envelope);
    const auto& binary = std::get<BinaryFrame>(*frame);
    // Keys travel only from client to broker, so a frame of them arriving here is a protocol
    // error.
    if (binary.kind != BinaryKind::Output)
        return std::unexpected(IoError::invalid_data("a binary frame of keys from the broker"));
    // The bytes are encoded to Base64 again and `sync` is false, so accept_output applies the same
    // numbering as accept_binary would.
    return envelope_of<kind::Output>(
        OutputEvent{binary.session_id, binary.seq, proto::b64_encode(binary.bytes), false});
}

}  // namespace

std::expected<Envelope, IoError> broker_read_envelope(BrokerClient& client,
                                                      std::optional<Deadline> deadline_at) {
    if (auto* polled = client.carrier_.polled()) return polled_read(client.carrier_.conn(), *polled, deadline_at);
    if (!client.carrier_.queue()) {
        // Refused before a byte is read, so the stream is still at a frame's start and can be read
        // without a deadline.
        if (deadline_at) {
            return std::unexpected(
                IoError{IoError::Kind::Unsupported, std::string(unsupported_deadline_text), {}});
        }
        return read_frame(client.carrier_.conn());
    }
    EnvelopeQueue& queue = *client.carrier_.queue();
    std::unique_lock lock(queue.mu);
    // Tested before the first sleep and once more at the deadline, so an item already queued is
    // returned even when the deadline has passed.
    auto ready = [&] { return !queue.items.empty() || queue.sender_gone || queue.woken; };
    if (deadline_at) {
        if (!queue.cv.wait_until(lock, *deadline_at, ready)) {
            return std::unexpected(IoError::timed_out(std::string(deadline_elapsed_text)));
        }
    } else {
        queue.cv.wait(lock, ready);
    }
    // The caller looks at its other source after every read, so one wake-up
    // is spent by any return.
    const bool woken = std::exchange(queue.woken, false);
    // A wake ends the read only when there is nothing better to report: a queued item is returned
    // first, and a reader that has ended is reported as the end of the connection.
    if (queue.items.empty() && woken && !queue.sender_gone)
        return std::unexpected(IoError::timed_out(std::string(woken_text)));
    if (queue.items.empty()) {
        return std::unexpected(IoError{IoError::Kind::UnexpectedEof, std::string(reader_ended_text), {}});
    }
    auto item = std::move(queue.items.front());
    queue.items.pop_front();
    // The item may be the reader's error rather than an envelope; it is passed on as it is.
    return item;
}

std::expected<AnyFrame, IoError> broker_read_any(BrokerClient& client, std::optional<Deadline> deadline_at) {
    if (auto* polled = client.carrier_.polled()) return polled_read_any(client.carrier_.conn(), *polled, deadline_at);
    // The other two carriers read envelopes only, so wrapping their result loses nothing.
    auto envelope = broker_read_envelope(client, deadline_at);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    return AnyFrame(std::move(*envelope));
}

// Hands `kind` to the frame buffer's skip_kind and returns its answer, reading in only what the
// socket already has. It never blocks: false also covers a carrier that is not polled, a frame not
// yet complete and a connection that has ended.
std::expected<bool, IoError> broker_skip_waiting(BrokerClient& client, std::string_view kind) {
    auto* polled = client.carrier_.polled();
    if (!polled) return false;
    const int socket = client.carrier_.conn().raw_handle();
    for (;;) {
        // No answer means that the buffer needs more bytes to decide, and the loop tries to fetch
        // them.
        if (auto whole = polled->frames.skip_kind(kind)) return *whole;
        if (polled->ended) return false;
        // Only what has come: a frame still on its way is the read's to wait for.
        auto ready = sys::wait_readable(std::span<const int>(&socket, 1), std::chrono::milliseconds(0));
        if (!ready) return std::unexpected(IoError::from_os(ready.error()));
        if (!*ready) return false;
        auto filled = polled->frames.fill(client.carrier_.conn());
        if (!filled) return std::unexpected(std::move(filled.error()));
        if (!*filled) polled->ended = true;
    }
}

// The returned function may be called from another thread and may outlive the client: it holds the
// reader or queue weakly and does nothing once that is gone. For a direct carrier the function is
// empty, and calling an empty std::function throws, so test it first.
std::function<void()> broker_waker(const BrokerClient& client) {
    if (client.carrier_.polled()) {
        return [reader = client.carrier_.polled_handle()] {
            if (auto held = reader.lock()) held->wake.signal();
        };
    }
    if (!client.carrier_.queue()) return {};
    return [queue = client.carrier_.queue_handle()] {
        auto held = queue.lock();
        if (!held) return;
        {
            std::lock_guard lock(held->mu);
            // Kept until a read returns, so a wake sent while nobody waits ends the next wait.
            // Several wakes before that read count as one.
            held->woken = true;
        }
        held->cv.notify_all();
    };
}

std::expected<std::optional<InboundMsg>, IoError> brain_accept_envelope(BrokerClient& client,
                                                                        Envelope envelope) {
    const auto& table = acceptors();
    auto found = table.find(envelope.kind);
    // An unknown word is not an error: the whole envelope is passed on for the caller to judge.
    if (found == table.end()) return std::optional<InboundMsg>(OtherMsg{std::move(envelope)});
    return found->second(client, envelope);
}

std::expected<void, IoError> broker_write_keys(BrokerClient& client, std::uint64_t session_id,
                                               std::string_view bytes) {
    return write_keys_frame(client.carrier_.conn(), session_id, bytes);
}

std::expected<void, IoError> broker_hand_terminal(BrokerClient& client, const HandTerminalReq& request,
                                                  int terminal_fd) {
    // Encoded first, so a request that cannot be encoded passes no descriptor.
    auto frame = encode_frame(envelope_of<kind::HandTerminal>(request));
    if (!frame) return std::unexpected(std::move(frame.error()));
    return client.carrier_.conn().socket().write_with_fd(std::as_bytes(std::span(*frame)), terminal_fd);
}

// Reads until there is a message to return, passing over duplicates. Each read gets the same
// instant, so a run of duplicates cannot stretch the deadline.
std::expected<InboundMsg, IoError> brain_event_loop(BrokerClient& client,
                                                    std::optional<Deadline> deadline_at) {
    if (client.reads_binary()) {
        // A live chunk that came binary becomes its message with no envelope between.
        for (;;) {
            auto frame = broker_read_any(client, deadline_at);
            // A wake or an elapsed deadline also leaves here as an error. Bytes received by then
            // stay in the frame buffer, so the loop can simply be entered again.
            if (!frame) return std::unexpected(std::move(frame.error()));
            auto accepted = std::holds_alternative<BinaryFrame>(*frame)
                                ? accept_binary(client, std::get<BinaryFrame>(*frame))
                                : brain_accept_envelope(client, std::move(std::get<Envelope>(*frame)));
            if (!accepted) return std::unexpected(accepted.error());
            if (*accepted) return std::move(**accepted);
        }
    }
    for (;;) {
        auto envelope = broker_read_envelope(client, deadline_at);
        // With a direct carrier, a deadline comes back from here as an Unsupported error on the
        // first read.
        if (!envelope) return std::unexpected(envelope.error());
        auto accepted = brain_accept_envelope(client, std::move(*envelope));
        if (!accepted) return std::unexpected(accepted.error());
        if (*accepted) return std::move(**accepted);
    }
}

}  // namespace vyn::wire
