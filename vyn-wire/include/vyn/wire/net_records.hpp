#pragma once
// Records of the broker socket's network requests: dialing peers, opening,
// writing, following and retiring peer streams, presence, pairing, and the
// images and counters the command line asks the broker about. An endpoint
// address travels as the JSON value the network layer writes; it is passed
// through unchanged.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/proto/record_codec.hpp"
#include "vyn/wire/op_words.hpp"

namespace vyn::wire {

// `from_seq` that asks for new presence events only.
inline constexpr std::uint64_t presence_live_only = UINT64_MAX;

// What becomes of a stream when the broker connection that opened it ends: a
// durable one outlives it; a connection-bound one is finished and retired by
// the broker. Any word but these two is a read error.
enum class StreamLifetime { Durable, ConnectionBound };

struct NetDialReq {
    proto::Json addr;
    std::optional<std::uint64_t> op_id;
    std::optional<Minter> minter;
    // The live connection to the peer heard from last may answer instead of a
    // new one (a message send, which tries again afresh when it proves dead).
    // On "net-dial-submit": a dial still out, or a live connection, stands for
    // the new one (the peer pump's own dials); without it the submit always
    // makes a new connection, whose exchange carries the roster.
    bool reuse = false;
    // A message send's whole request (without an op id): the dial, then a
    // stream opened on the connection, these bytes written with this side
    // finished, and the asking connection subscribed to the stream after the
    // answer, which names it. A broker that predates it dials only.
    std::optional<std::string> send_b64 = std::nullopt;
    // What is left of the asker's own bound: the dial (and, for a message
    // send, the one dial afresh after a reused connection that proved dead)
    // ends by then, never past the broker's bound. A broker that predates it
    // takes its whole bound.
    std::optional<std::uint64_t> within_ms = std::nullopt;
};

struct NetDialed {
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::optional<std::uint64_t> op_id;
    bool applied_now = false;
    proto::Json remote_addr;
    // For a dial with `send_b64`: the stream opened, and what failed. An error
    // without a stream: it could not be opened, nothing went. With one: the
    // write failed after the open, so the peer may hold the bytes.
    std::optional<std::uint64_t> stream_id = std::nullopt;
    std::optional<std::string> stream_error = std::nullopt;
};

struct NetStreamOpenReq {
    std::uint64_t conn_id = 0;
    std::optional<std::uint64_t> op_id;
    std::optional<Minter> minter;
    StreamLifetime lifetime = StreamLifetime::Durable;
};

struct NetStreamOpened {
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::optional<std::uint64_t> op_id;
    bool applied_now = false;
};

struct NetStreamSendReq {
    std::uint64_t stream_id = 0;
    std::string data_b64;
    std::optional<std::uint64_t> op_id;
    std::optional<Minter> minter;
    bool finish = false;
};

struct NetSent {
    std::uint64_t stream_id = 0;
    std::uint64_t op_id = 0;
    bool applied_now = false;
};

struct NetStreamSubscribeReq {
    std::uint64_t stream_id = 0;
    std::uint64_t from_seq = 0;
};

struct NetStreamData {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::string data_b64;
};

struct NetStreamEof {
    std::uint64_t stream_id = 0;
    std::uint64_t next_seq = 0;
};

// One record serves two requests that name only a stream.
struct NetStreamIdReq {
    std::uint64_t stream_id = 0;
};
using NetStreamUnsubscribeReq = NetStreamIdReq;
using NetStreamOpenerReq = NetStreamIdReq;

struct NetStreamRetireReq {
    std::uint64_t stream_id = 0;
    bool terminal = false;
};

// One record answers a retire and an unsubscribe: whether this request did it.
struct NetStreamRemoved {
    std::uint64_t stream_id = 0;
    bool removed = false;
};
using NetStreamRetired = NetStreamRemoved;
using NetStreamUnsubscribed = NetStreamRemoved;

struct NetStreamOpenerReply {
    std::uint64_t stream_id = 0;
    std::optional<std::string> opener_b64;
};

// Whether the peer's transport acknowledged all this side wrote on the
// stream and its end; none when the host cannot tell (a loopback stream).
struct NetStreamAckedReply {
    std::uint64_t stream_id = 0;
    std::optional<bool> acked;
};

// One stream the broker holds and has not retired, as the listing shows it.
struct NetStreamInfo {
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    // The number the next received chunk will carry: also the count received.
    std::uint64_t next_seq = 0;
    // The peer's end of the stream has arrived.
    bool finished = false;
    // This broker opened the stream; false for one a peer opened.
    bool initiated_locally = false;
    // The oldest chunk still held for replay; `next_seq` when none is held.
    std::uint64_t floor_seq = 0;
    StreamLifetime lifetime = StreamLifetime::Durable;
    // A peer's stream whose first line the broker has pinned: that line
    // (base64), so that the dispatcher's worker need not ask for it.
    std::optional<std::string> opener_b64;
};

struct NetStreamsReply {
    // In no particular order.
    std::vector<NetStreamInfo> streams;
    // The host's count of inbound stream events (a first chunk, an end) when
    // the list was taken; "net-streams-wait" waits for it to pass a value.
    std::uint64_t activity = 0;
};

// Lists the streams once the activity count has passed `after`, or once
// `wait_ms` (at most limits::net_streams_wait) has gone by without that.
struct NetStreamsWaitReq {
    std::uint64_t after = 0;
    std::uint64_t wait_ms = 0;
};

struct NetPresenceSubscribeReq {
    std::uint64_t from_seq = presence_live_only;
};

// The kinds of presence event the broker publishes (net_events.hpp builds
// them); a reader takes any word, and a word it does not know changes nothing.
inline constexpr std::string_view presence_kind_connected = "connected";
inline constexpr std::string_view presence_kind_disconnected = "disconnected";
inline constexpr std::string_view presence_kind_dial_failed = "dial-failed";

struct NetPresenceEvent {
    std::uint64_t seq = 0;
    std::string kind;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::optional<std::string> reason;
    proto::Json remote_addr;
};

struct NetStatusReply {
    bool enabled = false;
    std::optional<std::string> node_id_hex;
    proto::Json addr;
    std::uint64_t conn_count = 0;
    std::uint64_t streams_held = 0;
    std::uint64_t stream_seats = 0;
    // One {"node": hex, "path": "direct"|"relayed"} per peer connection;
    // none while there is none.
    std::optional<proto::Json> peers;
    // What the endpoint's relay is doing ("none" without one); never the account.
    std::optional<std::string> relay;
    // The peer nodes that said goodbye as they stopped (their endpoint's
    // close) and have not connected since; none while there is none.
    std::optional<std::vector<std::string>> departed;
    // How long every bootstrap node of the lookup table has left this
    // machine unanswered, in seconds; none while any answers.
    std::optional<std::uint64_t> lookup_silent_secs;
    // The peer nodes whose last background dial failed and that have not
    // connected since; none while there is none.
    std::optional<std::vector<std::string>> unanswered;

    bool operator==(const NetStatusReply&) const = default;
};

struct PairJoinReq {
    std::string subnet;
    std::string code;  // a secret: never logged
    std::optional<proto::Json> responder_addr;
};

struct PairJoinReply {
    bool ok = false;
    std::optional<std::string> failure_class;  // "class" on the wire
    std::optional<std::uint64_t> retry_after_secs;
    std::string detail;
};

struct PairMeetReq {
    std::string subnet;
    bool verbose = false;
};

struct MetMember {
    std::uint64_t session_id = 0;
    std::string member_hex;
};

struct PairCodeSubmit {
    std::uint64_t session_id = 0;
    std::string code;  // a secret: never logged
};

struct BrokerImageReply {
    std::string version;
    std::optional<std::uint32_t> supervisor_pid;
    std::optional<std::uint32_t> broker_pid;
};

struct CoordinatorImageAnnounce {
    std::string version;
    std::uint64_t generation = 0;
};

struct CoordinatorImageAnnounceReply {
    bool accepted = false;
};

struct CoordinatorImageReply {
    std::optional<std::string> version;
};

struct StallEvictsReply {
    std::uint64_t count = 0;
    std::uint64_t last_ms = 0;
};

}  // namespace vyn::wire

namespace vyn::proto {

template <>
struct EnumWords<wire::StreamLifetime> {
    using L = wire::StreamLifetime;
    static constexpr std::array words{
        std::pair{L::Durable, std::string_view("durable")},
        std::pair{L::ConnectionBound, std::string_view("connection-bound")},
    };
};

template <>
struct Codec<wire::NetDialReq> {
    using R = wire::NetDialReq;
    static constexpr auto fields = std::tuple{
        field("addr", &R::addr, always, required),
        field("op_id", &R::op_id, omitted, default_none),
        field("minter", &R::minter, omitted, default_none),
        field("reuse", &R::reuse, omitted, default_empty),
        field("send_b64", &R::send_b64, omitted, default_none),
        field("within_ms", &R::within_ms, omitted, default_none),
    };
};

template <>
struct Codec<wire::NetDialed> {
    using R = wire::NetDialed;
    static constexpr auto fields = std::tuple{
        field("conn_id", &R::conn_id, always, required),
        field("remote_id_hex", &R::remote_id_hex, always, required),
        field("op_id", &R::op_id, omitted, default_none),
        field("applied_now", &R::applied_now, always, default_empty),
        field("remote_addr", &R::remote_addr, always, default_empty),
        field("stream_id", &R::stream_id, omitted, default_none),
        field("stream_error", &R::stream_error, omitted, default_none),
    };
};

template <>
struct Codec<wire::NetStreamOpenReq> {
    using R = wire::NetStreamOpenReq;
    static constexpr auto fields = std::tuple{
        field("conn_id", &R::conn_id, always, required),
        field("op_id", &R::op_id, omitted, default_none),
        field("minter", &R::minter, omitted, default_none),
        field("lifetime", &R::lifetime, omitted_when(wire::StreamLifetime::Durable),
              default_value(wire::StreamLifetime::Durable)),
    };
};

template <>
struct Codec<wire::NetStreamOpened> {
    using R = wire::NetStreamOpened;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("conn_id", &R::conn_id, always, required),
        field("op_id", &R::op_id, omitted, default_none),
        field("applied_now", &R::applied_now, always, default_empty),
    };
};

template <>
struct Codec<wire::NetStreamSendReq> {
    using R = wire::NetStreamSendReq;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("data_b64", &R::data_b64, always, required),
        field("op_id", &R::op_id, omitted, default_none),
        field("minter", &R::minter, omitted, default_none),
        field("finish", &R::finish, always, default_empty),
    };
};

template <>
struct Codec<wire::NetSent> {
    using R = wire::NetSent;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("op_id", &R::op_id, always, required),
        field("applied_now", &R::applied_now, always, default_empty),
    };
};

template <>
struct Codec<wire::NetStreamSubscribeReq> {
    using R = wire::NetStreamSubscribeReq;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("from_seq", &R::from_seq, always, required),
    };
};

template <>
struct Codec<wire::NetStreamData> {
    using R = wire::NetStreamData;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("seq", &R::seq, always, required),
        field("data_b64", &R::data_b64, always, required),
    };
};

template <>
struct Codec<wire::NetStreamEof> {
    using R = wire::NetStreamEof;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("next_seq", &R::next_seq, always, required),
    };
};

template <>
struct Codec<wire::NetStreamIdReq> {
    using R = wire::NetStreamIdReq;
    static constexpr auto fields = std::tuple{field("stream_id", &R::stream_id, always, required)};
};

template <>
struct Codec<wire::NetStreamRetireReq> {
    using R = wire::NetStreamRetireReq;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("terminal", &R::terminal, omitted, default_empty),
    };
};

template <>
struct Codec<wire::NetStreamRemoved> {
    using R = wire::NetStreamRemoved;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("removed", &R::removed, always, default_empty),
    };
};

template <>
struct Codec<wire::NetStreamOpenerReply> {
    using R = wire::NetStreamOpenerReply;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("opener_b64", &R::opener_b64, null_when_none, default_none),
    };
};

template <>
struct Codec<wire::NetStreamAckedReply> {
    using R = wire::NetStreamAckedReply;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("acked", &R::acked, null_when_none, default_none),
    };
};

template <>
struct Codec<wire::NetStreamInfo> {
    using R = wire::NetStreamInfo;
    static constexpr auto fields = std::tuple{
        field("stream_id", &R::stream_id, always, required),
        field("conn_id", &R::conn_id, always, required),
        field("remote_id_hex", &R::remote_id_hex, always, required),
        field("next_seq", &R::next_seq, always, required),
        field("finished", &R::finished, always, default_empty),
        field("initiated_locally", &R::initiated_locally, always, default_empty),
        field("floor_seq", &R::floor_seq, always, default_empty),
        field("lifetime", &R::lifetime, omitted_when(wire::StreamLifetime::Durable),
              default_value(wire::StreamLifetime::Durable)),
        field("opener_b64", &R::opener_b64, omitted, default_none),
    };
};

template <>
struct Codec<wire::NetStreamsReply> {
    using R = wire::NetStreamsReply;
    static constexpr auto fields = std::tuple{field("streams", &R::streams, always, default_empty),
                                              field("activity", &R::activity, omitted, default_empty)};
};

template <>
struct Codec<wire::NetStreamsWaitReq> {
    using R = wire::NetStreamsWaitReq;
    static constexpr auto fields = std::tuple{field("after", &R::after, always, required),
                                              field("wait_ms", &R::wait_ms, always, required)};
};

template <>
struct Codec<wire::NetPresenceSubscribeReq> {
    using R = wire::NetPresenceSubscribeReq;
    static constexpr auto fields = std::tuple{field("from_seq", &R::from_seq, always, required)};
};

template <>
struct Codec<wire::NetPresenceEvent> {
    using R = wire::NetPresenceEvent;
    static constexpr auto fields = std::tuple{
        field("seq", &R::seq, always, required),
        field("kind", &R::kind, always, required),
        field("conn_id", &R::conn_id, always, required),
        field("remote_id_hex", &R::remote_id_hex, always, required),
        field("reason", &R::reason, omitted, default_none),
        field("remote_addr", &R::remote_addr, omitted, default_empty),
    };
};

template <>
struct Codec<wire::NetStatusReply> {
    using R = wire::NetStatusReply;
    static constexpr auto fields = std::tuple{
        field("enabled", &R::enabled, always, required),
        field("node_id_hex", &R::node_id_hex, omitted, default_none),
        field("addr", &R::addr, always, default_empty),
        field("conn_count", &R::conn_count, always, default_empty),
        field("streams_held", &R::streams_held, always, default_empty),
        field("stream_seats", &R::stream_seats, always, default_empty),
        field("peers", &R::peers, omitted, default_none),
        field("relay", &R::relay, omitted, default_none),
        field("departed", &R::departed, omitted, default_none),
        field("lookup_silent_secs", &R::lookup_silent_secs, omitted, default_none),
        field("unanswered", &R::unanswered, omitted, default_none),
    };
};

template <>
struct Codec<wire::PairJoinReq> {
    using R = wire::PairJoinReq;
    static constexpr auto fields = std::tuple{
        field("subnet", &R::subnet, always, required),
        field("code", &R::code, always, required),
        field("responder_addr", &R::responder_addr, omitted, default_none),
    };
};

template <>
struct Codec<wire::PairJoinReply> {
    using R = wire::PairJoinReply;
    static constexpr auto fields = std::tuple{
        field("ok", &R::ok, always, required),
        field("class", &R::failure_class, omitted, default_none),
        field("retry_after_secs", &R::retry_after_secs, omitted, default_none),
        field("detail", &R::detail, always, default_empty),
    };
};

template <>
struct Codec<wire::PairMeetReq> {
    using R = wire::PairMeetReq;
    static constexpr auto fields = std::tuple{
        field("subnet", &R::subnet, always, required),
        field("verbose", &R::verbose, always, default_empty),
    };
};

template <>
struct Codec<wire::MetMember> {
    using R = wire::MetMember;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("member_hex", &R::member_hex, always, required),
    };
};

template <>
struct Codec<wire::PairCodeSubmit> {
    using R = wire::PairCodeSubmit;
    static constexpr auto fields = std::tuple{
        field("session_id", &R::session_id, always, required),
        field("code", &R::code, always, required),
    };
};

template <>
struct Codec<wire::BrokerImageReply> {
    using R = wire::BrokerImageReply;
    static constexpr auto fields = std::tuple{
        field("version", &R::version, always, default_empty),
        field("supervisor_pid", &R::supervisor_pid, null_when_none, default_none),
        field("broker_pid", &R::broker_pid, null_when_none, default_none),
    };
};

template <>
struct Codec<wire::CoordinatorImageAnnounce> {
    using R = wire::CoordinatorImageAnnounce;
    static constexpr auto fields = std::tuple{
        field("version", &R::version, always, default_empty),
        field("generation", &R::generation, always, default_empty),
    };
};

template <>
struct Codec<wire::CoordinatorImageAnnounceReply> {
    using R = wire::CoordinatorImageAnnounceReply;
    static constexpr auto fields = std::tuple{field("accepted", &R::accepted, always, default_empty)};
};

template <>
struct Codec<wire::CoordinatorImageReply> {
    using R = wire::CoordinatorImageReply;
    static constexpr auto fields = std::tuple{field("version", &R::version, null_when_none, default_none)};
};

template <>
struct Codec<wire::StallEvictsReply> {
    using R = wire::StallEvictsReply;
    static constexpr auto fields = std::tuple{
        field("count", &R::count, always, default_empty),
        field("last_ms", &R::last_ms, always, default_empty),
    };
};

}  // namespace vyn::proto
