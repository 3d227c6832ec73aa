#include "vyn/wire/broker_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "vyn/proto/base64.hpp"
#include "vyn/wire/bring_up_records.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/input_path_codec.hpp"

namespace vyn::wire {

namespace {

// How a request words the broker's refusal; empty: the broker's text as it is.
using Wording = std::string (*)(std::string_view message);

IoError refusal(const ErrorEvent& error, Wording wording) {
    return IoError{IoError::Kind::Other, wording ? wording(error.message) : error.message, {}};
}

// An older broker answers a verb it lacks with "error"; the user is told how to
// move the daemon onto this build.
std::string predates_verb_text(std::string_view action, std::string_view verb, std::string_view message) {
    return fmt::format(
        "this node's daemon does not know how to {} ({}) — it predates the {} verb. Restart the daemon onto "
        "the current build: `vyn node stop`, then `vyn node start` (an operator stop is lifted only by an "
        "explicit start).",
        action, message, verb);
}

std::string seal_ceremony_wording(std::string_view message) {
    return predates_verb_text("run a seal ceremony", "ceremony", message);
}

std::string seal_enroll_wording(std::string_view message) {
    return predates_verb_text("enroll an authenticator", "enrollment", message);
}

// Reads messages until `match` yields a result or "error" ends the wait. The
// deadline is taken once, so it bounds the whole wait, not each message.
template <class R, class Match>
std::expected<R, IoError> typed_wait(BrokerClient& c, Match match, Wording wording = nullptr) {
    const auto deadline_at = broker_deadline_instant(c);
    for (;;) {
        auto msg = brain_event_loop(c, deadline_at);
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<ErrorEvent>(&*msg)) return std::unexpected(refusal(*error, wording));
        if (std::optional<R> result = match(*msg)) return std::move(*result);
    }
}

// The awaited answer of a request: its record, as the event loop reads it.
template <class Req, class Ans>
requires DrawsAnswer<Req, Ans> std::expected<typename Ans::Record, IoError> await_one(
    BrokerClient& c, Wording wording = nullptr) {
    using T = typename Ans::Record;
    return typed_wait<T>(
        c,
        [](InboundMsg& m) -> std::optional<T> {
            if (auto* hit = std::get_if<T>(&m)) return std::move(*hit);
            return std::nullopt;
        },
        wording);
}

// An answer the event loop has no record for: matched as Other by its word.
template <class Req, class Ans>
requires DrawsAnswer<Req, Ans> std::expected<Json, IoError> await_other_payload(BrokerClient& c) {
    return typed_wait<Json>(c, [](InboundMsg& m) -> std::optional<Json> {
        auto* other = std::get_if<OtherMsg>(&m);
        if (other && other->envelope.kind == Ans::word) return std::move(other->envelope.payload);
        return std::nullopt;
    });
}

template <class Req, class Ans>
std::expected<typename Ans::Record, IoError> await_other(BrokerClient& c) {
    auto payload = await_other_payload<Req, Ans>(c);
    if (!payload) return std::unexpected(payload.error());
    auto record = decode_record<typename Ans::Record>(*payload);
    if (!record) return std::unexpected(IoError::invalid_data(record.error().text()));
    return std::move(*record);
}

// Reads envelopes without the numbering rules until the answer (its payload)
// or "error" (empty, with the error's payload left in `error_payload`).
template <class Req, class Ans>
requires DrawsAnswer<Req, Ans> std::expected<std::optional<Json>, IoError> raw_wait(
    BrokerClient& c, std::optional<Deadline> deadline_at, Json* error_payload = nullptr) {
    for (;;) {
        auto envelope = broker_read_envelope(c, deadline_at);
        if (!envelope) return std::unexpected(envelope.error());
        if (envelope->kind == Ans::word) return std::optional<Json>(std::move(envelope->payload));
        if (envelope->kind == kind::Error::word) {
            if (error_payload) *error_payload = std::move(envelope->payload);
            return std::optional<Json>();
        }
    }
}

// A request without a record whose "error" means the broker predates it: empty.
template <class Req, class Ans>
std::expected<std::optional<typename Ans::Record>, IoError> raw_request(BrokerClient& c,
                                                                        std::optional<Deadline> deadline_at) {
    using T = typename Ans::Record;
    if (auto sent = broker_send<Req>(c); !sent) return std::unexpected(sent.error());
    auto payload = raw_wait<Req, Ans>(c, deadline_at);
    if (!payload) return std::unexpected(payload.error());
    if (!*payload) return std::optional<T>();
    auto record = decode_record<T>(**payload);
    if (!record) return std::unexpected(IoError::invalid_data(record.error().text()));
    return std::optional<T>(std::move(*record));
}

template <class Req>
void stamp_into(Req& req, const std::optional<OpStamp>& stamp) {
    if (!stamp) return;
    req.op_id = stamp->op_id;
    req.minter = stamp->minter;
}

std::expected<bool, IoError> retire(BrokerClient& c, std::uint64_t stream_id, bool terminal) {
    if (auto sent = broker_send<kind::NetStreamRetire>(c, NetStreamRetireReq{stream_id, terminal}); !sent) {
        return std::unexpected(sent.error());
    }
    auto reply = await_other<kind::NetStreamRetire, kind::NetStreamRetired>(c);
    if (!reply) return std::unexpected(reply.error());
    return reply->removed;
}

std::expected<void, IoError> send_input(BrokerClient& c, std::string_view bytes, std::optional<OpStamp> stamp,
                                        bool ack) {
    auto session = active_session(c);
    if (!session) return std::unexpected(session.error());
    InputReq req{*session, proto::b64_encode(bytes), {}, {}, ack};
    stamp_into(req, stamp);
    return broker_send<kind::Input>(c, req);
}

}  // namespace

// ---- Network ---------------------------------------------------------------------

std::expected<NetStatusReply, IoError> broker_net_status(BrokerClient& c) {
    if (auto sent = broker_send<kind::NetStatus>(c); !sent) return std::unexpected(sent.error());
    return await_one<kind::NetStatus, kind::NetStatusReply>(c);
}

std::expected<NetStatusReply, IoError> broker_net_status_then_sessions(BrokerClient& c) {
    auto status = broker_net_status_sessions_owed(c);
    if (!status) return status;
    if (auto listed = broker_sessions_owed_take(c); !listed) return std::unexpected(listed.error());
    return status;
}

std::expected<NetStatusReply, IoError> broker_net_status_sessions_owed(BrokerClient& c) {
    if (auto sent = broker_net_status_sessions_submit(c); !sent) return std::unexpected(sent.error());
    return await_one<kind::NetStatus, kind::NetStatusReply>(c);
}

std::expected<void, IoError> broker_net_status_sessions_submit(BrokerClient& c) {
    // The brain's poll sends these two, the same bytes each time, twice a
    // second for its whole life: encoded once.
    static const auto frames = []() -> std::optional<std::pair<std::string, std::string>> {
        auto status = encode_frame(envelope_of<kind::NetStatus>());
        auto listing = encode_frame(envelope_of<kind::Sessions>(SessionsReq{}));
        if (!status || !listing) return std::nullopt;
        return std::pair{std::move(*status), std::move(*listing)};
    }();
    if (!frames) return broker_write_pair(c, envelope_of<kind::NetStatus>(), envelope_of<kind::Sessions>(SessionsReq{}));
    return broker_write_frames(c, frames->first, frames->second);
}

std::expected<void, IoError> broker_owed_answer_take(BrokerClient& c, std::string_view answer_word) {
    // The record is not decoded (a listing holds a row per session); what comes
    // between is passed over as a typed wait passes over what it does not await.
    // Usually the answer has long come and is dropped unparsed (a listing
    // grows with the sessions); anything else is read as it always was.
    if (auto skipped = broker_skip_waiting(c, answer_word); !skipped)
        return std::unexpected(skipped.error());
    else if (*skipped)
        return {};
    const auto deadline_at = broker_deadline_instant(c);
    for (;;) {
        auto envelope = broker_read_envelope(c, deadline_at);
        if (!envelope) return std::unexpected(envelope.error());
        if (envelope->kind == answer_word) return {};
        if (envelope->kind == kind::Error::word) {
            auto error = decode_record<ErrorEvent>(envelope->payload);
            if (!error) return std::unexpected(IoError::invalid_data(error.error().text()));
            return std::unexpected(refusal(*error, nullptr));
        }
    }
}

std::expected<void, IoError> broker_sessions_owed_take(BrokerClient& c) {
    // A refused listing leaves nothing behind: a later wait skips what it does not await.
    if (auto listed = broker_owed_answer_take(c, kind::SessionsReply::word);
        !listed && listed.error().kind != IoError::Kind::Other)
        return std::unexpected(listed.error());
    return {};
}

std::expected<std::vector<NetStreamInfo>, IoError> broker_net_streams(BrokerClient& c) {
    if (auto sent = broker_send<kind::NetStreams>(c); !sent) return std::unexpected(sent.error());
    auto reply = await_one<kind::NetStreams, kind::NetStreamsReply>(c);
    if (!reply) return std::unexpected(reply.error());
    return std::move(reply->streams);
}

std::expected<NetDialed, IoError> broker_net_dial_reusing(BrokerClient& c, const Json& addr) {
    NetDialReq req{addr, {}, {}};
    req.reuse = true;
    if (auto sent = broker_send<kind::NetDial>(c, req); !sent) return std::unexpected(sent.error());
    return await_one<kind::NetDial, kind::NetDialed>(c);
}

std::expected<NetDialed, IoError> broker_net_dial_send(BrokerClient& c, const Json& addr, std::string_view bytes,
                                                       std::optional<std::chrono::milliseconds> within) {
    NetDialReq req{addr, {}, {}};
    req.reuse = true;
    req.send_b64 = proto::b64_encode(bytes);
    if (within) req.within_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(within->count(), 1));
    if (auto sent = broker_send<kind::NetDial>(c, req); !sent) return std::unexpected(sent.error());
    auto dialed = await_one<kind::NetDial, kind::NetDialed>(c);
    if (dialed && dialed->stream_id && !dialed->stream_error) c.stream_seqs[*dialed->stream_id] = 0;
    return dialed;
}

std::expected<NetStreamsReply, IoError> broker_net_streams_wait(BrokerClient& c, std::uint64_t after,
                                                                std::uint64_t wait_ms) {
    if (auto sent = broker_send<kind::NetStreamsWait>(c, NetStreamsWaitReq{after, wait_ms}); !sent)
        return std::unexpected(sent.error());
    return await_one<kind::NetStreamsWait, kind::NetStreamsReply>(c);
}

std::expected<NetDialed, IoError> broker_net_dial(BrokerClient& c, const Json& addr,
                                                  std::optional<OpStamp> stamp) {
    NetDialReq req{addr, {}, {}};
    stamp_into(req, stamp);
    if (auto sent = broker_send<kind::NetDial>(c, req); !sent) return std::unexpected(sent.error());
    return await_one<kind::NetDial, kind::NetDialed>(c);
}

namespace {

std::expected<void, IoError> dial_submit_with(BrokerClient& c, const NetDialReq& req) {
    if (auto sent = broker_send<kind::NetDialSubmit>(c, req); !sent) return std::unexpected(sent.error());
    auto reply = await_one<kind::NetDialSubmit, kind::NetDialSubmitted>(c);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

}  // namespace

std::expected<void, IoError> broker_net_dial_submit(BrokerClient& c, const Json& addr) {
    return dial_submit_with(c, NetDialReq{addr, {}, {}});
}

std::expected<void, IoError> broker_net_dial_submit_joining(BrokerClient& c, const Json& addr) {
    NetDialReq req{addr, {}, {}};
    req.reuse = true;
    return dial_submit_with(c, req);
}

std::expected<NetDialed, IoError> broker_net_dial_loopback(BrokerClient& c) {
    if (auto sent = broker_send<kind::NetDialLoopback>(c); !sent) return std::unexpected(sent.error());
    return await_one<kind::NetDialLoopback, kind::NetDialed>(c);
}

std::expected<NetStreamOpened, IoError> broker_net_stream_open(BrokerClient& c, std::uint64_t conn_id,
                                                               std::optional<OpStamp> stamp) {
    return broker_net_stream_open_with_lifetime(c, conn_id, stamp, StreamLifetime::Durable);
}

std::expected<NetStreamOpened, IoError> broker_net_stream_open_with_lifetime(BrokerClient& c,
                                                                             std::uint64_t conn_id,
                                                                             std::optional<OpStamp> stamp,
                                                                             StreamLifetime lifetime) {
    NetStreamOpenReq req{conn_id, {}, {}, lifetime};
    stamp_into(req, stamp);
    if (auto sent = broker_send<kind::NetStreamOpen>(c, req); !sent) return std::unexpected(sent.error());
    return await_one<kind::NetStreamOpen, kind::NetStreamOpened>(c);
}

std::expected<std::optional<bool>, IoError> broker_net_stream_acked(BrokerClient& c, std::uint64_t stream_id) {
    if (auto sent = broker_send<kind::NetStreamAcked>(c, NetStreamIdReq{stream_id}); !sent)
        return std::unexpected(sent.error());
    auto reply = await_other<kind::NetStreamAcked, kind::NetStreamAckedReply>(c);
    if (!reply) return std::unexpected(reply.error());
    return reply->acked;
}

std::expected<std::optional<std::string>, IoError> broker_net_stream_opener(BrokerClient& c,
                                                                            std::uint64_t stream_id) {
    if (auto sent = broker_send<kind::NetStreamOpener>(c, NetStreamOpenerReq{stream_id}); !sent) {
        return std::unexpected(sent.error());
    }
    auto reply = await_other<kind::NetStreamOpener, kind::NetStreamOpenerReply>(c);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->opener_b64) return std::optional<std::string>();
    auto bytes = proto::b64_decode(*reply->opener_b64);
    if (!bytes) return std::unexpected(IoError::invalid_data(bytes.error().text()));
    return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::optional<NetSent>, IoError> broker_net_stream_send(BrokerClient& c,
                                                                      std::uint64_t stream_id,
                                                                      std::string_view bytes,
                                                                      std::optional<OpStamp> stamp,
                                                                      bool finish) {
    NetStreamSendReq req{stream_id, proto::b64_encode(bytes), {}, {}, finish};
    stamp_into(req, stamp);
    if (auto sent = broker_send<kind::NetStreamSend>(c, req); !sent) return std::unexpected(sent.error());
    if (!stamp) return std::optional<NetSent>();
    // Replies to earlier stamped writes may still be queued: only ours ends the wait.
    auto reply = typed_wait<NetSent>(c, [op_id = stamp->op_id](InboundMsg& m) -> std::optional<NetSent> {
        auto* sent = std::get_if<NetSent>(&m);
        if (sent && sent->op_id == op_id) return *sent;
        return std::nullopt;
    });
    if (!reply) return std::unexpected(reply.error());
    return std::optional<NetSent>(*reply);
}

std::expected<void, IoError> broker_net_stream_subscribe(BrokerClient& c, std::uint64_t stream_id,
                                                         std::uint64_t from_seq) {
    c.stream_seqs[stream_id] = from_seq;
    return broker_send<kind::NetStreamSubscribe>(c, NetStreamSubscribeReq{stream_id, from_seq});
}

std::expected<bool, IoError> broker_net_stream_unsubscribe(BrokerClient& c, std::uint64_t stream_id) {
    c.stream_seqs.erase(stream_id);
    if (auto sent = broker_send<kind::NetStreamUnsubscribe>(c, NetStreamUnsubscribeReq{stream_id}); !sent) {
        return std::unexpected(sent.error());
    }
    auto reply = await_other<kind::NetStreamUnsubscribe, kind::NetStreamUnsubscribed>(c);
    if (!reply) return std::unexpected(reply.error());
    return reply->removed;
}

std::expected<bool, IoError> broker_net_stream_retire(BrokerClient& c, std::uint64_t stream_id) {
    return retire(c, stream_id, true);
}

std::expected<bool, IoError> broker_net_stream_retire_nonterminal(BrokerClient& c, std::uint64_t stream_id) {
    return retire(c, stream_id, false);
}

std::expected<void, IoError> broker_net_presence_subscribe(BrokerClient& c) {
    c.presence_seq.reset();
    return broker_send<kind::NetPresenceSubscribe>(c, NetPresenceSubscribeReq{presence_live_only});
}

std::expected<Json, IoError> broker_net_reactor_diag(BrokerClient& c) {
    if (auto pump = require_pump_brain(c, "reactor diagnostics"); !pump) return std::unexpected(pump.error());
    if (auto sent = broker_send<kind::NetReactorDiag>(c); !sent) return std::unexpected(sent.error());
    return await_other_payload<kind::NetReactorDiag, kind::NetReactorDiagReply>(c);
}

// ---- Sessions --------------------------------------------------------------------

std::expected<SessionsReply, IoError> broker_sessions_reply(BrokerClient& c) {
    if (auto sent = broker_send<kind::Sessions>(c, SessionsReq{}); !sent)
        return std::unexpected(sent.error());
    auto reply = await_one<kind::Sessions, kind::SessionsReply>(c);
    if (!reply) return std::unexpected(reply.error());
    return std::move(*reply);
}

std::expected<std::optional<SessionInfo>, IoError> broker_session_of(BrokerClient& c,
                                                                     std::string_view endpoint) {
    if (auto sent = broker_send<kind::Sessions>(c, SessionsReq{std::string(endpoint)}); !sent)
        return std::unexpected(sent.error());
    auto reply = await_one<kind::Sessions, kind::SessionsReply>(c);
    if (!reply) return std::unexpected(reply.error());
    for (auto& info : reply->sessions)
        if (info.endpoint == endpoint) return std::optional<SessionInfo>{std::move(info)};
    return std::optional<SessionInfo>{};
}

std::expected<std::vector<SessionInfo>, IoError> broker_sessions(BrokerClient& c) {
    auto reply = broker_sessions_reply(c);
    if (!reply) return std::unexpected(reply.error());
    return std::move(reply->sessions);
}

std::expected<std::vector<std::uint64_t>, IoError> broker_adopt_sessions(BrokerClient& c) {
    auto sessions = broker_sessions(c);
    if (!sessions) return std::unexpected(sessions.error());
    std::vector<std::uint64_t> ids;
    ids.reserve(sessions->size());
    for (const SessionInfo& info : *sessions) {
        c.output_seqs[info.session_id] = info.resume_seq;
        ids.push_back(info.session_id);
    }
    return ids;
}

std::expected<Spawned, IoError> broker_spawn(BrokerClient& c, const SpawnReq& req) {
    if (auto sent = broker_send<kind::Spawn>(c, req); !sent) return std::unexpected(sent.error());
    auto spawned = await_one<kind::Spawn, kind::Spawned>(c);
    if (spawned) c.session = SessionSlot::session(spawned->session_id);
    return spawned;
}

std::expected<std::variant<Spawned, SpawnConflict>, IoError> broker_spawn_fresh(BrokerClient& c,
                                                                                const SpawnReq& req) {
    using Result = std::variant<Spawned, SpawnConflict>;
    if (auto sent = broker_send<kind::SpawnFresh>(c, req); !sent) return std::unexpected(sent.error());
    auto result = typed_wait<Result>(c, [](InboundMsg& m) -> std::optional<Result> {
        if (auto* spawned = std::get_if<Spawned>(&m)) return Result(*spawned);
        if (auto* conflict = std::get_if<SpawnConflict>(&m)) return Result(std::move(*conflict));
        return std::nullopt;
    });
    if (result) {
        if (auto* spawned = std::get_if<Spawned>(&*result))
            c.session = SessionSlot::session(spawned->session_id);
    }
    return result;
}

std::expected<void, IoError> broker_subscribe(BrokerClient& c, const SubscribeReq& req) {
    if (!c.output_seqs.empty()) c.output_seqs[req.session_id] = req.from_seq;
    return broker_send<kind::Subscribe>(c, req);
}

std::expected<void, IoError> broker_subscribe_as(BrokerClient& c, const SubscribeReq& req) {
    c.session = SessionSlot::session(req.session_id);
    c.output_seq = req.from_seq;
    c.output_resync = req.from_seq == 0;
    // Binary frames are asked for only where the reader takes them.
    if (req.binary && !c.reads_binary()) {
        SubscribeReq json = req;
        json.binary = false;
        return broker_send<kind::Subscribe>(c, json);
    }
    return broker_send<kind::Subscribe>(c, req);
}

std::expected<void, IoError> broker_subscribe_viewer(BrokerClient& c, std::uint64_t session_id,
                                                     std::uint64_t from_seq, std::optional<std::string> by) {
    c.session = SessionSlot::session(session_id);
    c.output_seq = from_seq;
    SubscribeReq req{session_id, from_seq, AttachIntent::Viewer, std::move(by), 0, std::nullopt, false};
    auto sent = broker_send<kind::Subscribe>(c, req);
    if (sent) c.output_seqs[session_id] = from_seq;
    return sent;
}

std::expected<void, IoError> broker_subscribe_tail(BrokerClient& c, std::uint64_t session_id,
                                                   std::optional<std::string> by) {
    c.session = SessionSlot::session(session_id);
    SubscribeReq req{session_id, live_only_from_seq, AttachIntent::Viewer, std::move(by), 0, std::nullopt,
                     false};
    auto sent = broker_send<kind::Subscribe>(c, req);
    if (sent) {
        // Live output starts wherever the session is: per-session tracking takes
        // the first chunk's number as it comes.
        c.output_seqs[session_id] = 0;
        c.output_seq = 0;
    }
    return sent;
}

std::expected<void, IoError> broker_subscribe_control(BrokerClient& c, std::uint64_t session_id,
                                                      std::uint64_t from_seq) {
    c.session = SessionSlot::session(session_id);
    c.output_seq = from_seq;
    c.output_resync = from_seq == 0;
    SubscribeReq req{session_id, from_seq, AttachIntent::Control, std::nullopt, 0, std::nullopt, false};
    return broker_send<kind::Subscribe>(c, req);
}

std::expected<void, IoError> broker_unsubscribe(BrokerClient& c, std::uint64_t session_id,
                                                std::optional<std::uint64_t> gen) {
    return broker_send<kind::Unsubscribe>(c, UnsubscribeReq{session_id, gen});
}

std::expected<void, IoError> broker_unsubscribe_settled(BrokerClient& c, std::uint64_t session_id,
                                                        std::optional<std::uint64_t> gen, Deadline until) {
    if (auto sent = broker_write_pair(c, envelope_of<kind::Unsubscribe>(UnsubscribeReq{session_id, gen}),
                                      envelope_of<kind::BrokerImage>());
        !sent)
        return std::unexpected(sent.error());
    for (;;) {
        auto answered = raw_wait<kind::BrokerImage, kind::BrokerImageReply>(c, until);
        if (answered) return {};
        // A waker's wake is spent by the read it ended; a watched descriptor
        // would end every read, so it ends this wait too.
        const bool timed_out = answered.error().kind == IoError::Kind::TimedOut;
        if (!timed_out || std::chrono::steady_clock::now() >= until || broker_take_readable(c).value_or(false))
            return std::unexpected(answered.error());
    }
}

std::expected<void, IoError> broker_input(BrokerClient& c, std::string_view bytes,
                                          std::optional<OpStamp> stamp) {
    return send_input(c, bytes, stamp, true);
}

std::expected<void, IoError> broker_input_no_ack(BrokerClient& c, std::string_view bytes,
                                                 std::optional<OpStamp> stamp) {
    return send_input(c, bytes, stamp, false);
}

std::expected<void, IoError> broker_resize(BrokerClient& c, std::uint16_t rows, std::uint16_t cols) {
    auto session = active_session(c);
    if (!session) return std::unexpected(session.error());
    return broker_send<kind::Resize>(c, ResizeReq{*session, rows, cols});
}

std::expected<void, IoError> broker_session_teardown(BrokerClient& c, std::optional<std::uint64_t> session_id,
                                                     std::optional<std::string> endpoint) {
    return broker_send<kind::SessionTeardown>(c, TeardownReq{session_id, std::move(endpoint)});
}

std::expected<EndpointInjected, IoError> broker_endpoint_input(BrokerClient& c, std::string_view endpoint,
                                                               std::string_view text, bool native,
                                                               std::optional<std::int64_t> spool_row) {
    if (auto sent = broker_endpoint_input_send(c, endpoint, text, native, spool_row); !sent)
        return std::unexpected(sent.error());
    return broker_endpoint_input_answer(c);
}

std::expected<void, IoError> broker_endpoint_input_send(BrokerClient& c, std::string_view endpoint,
                                                        std::string_view text, bool native,
                                                        std::optional<std::int64_t> spool_row) {
    EndpointInputReq req{std::string(endpoint), proto::b64_encode(text), native, spool_row};
    return broker_send<kind::EndpointInput>(c, req);
}

std::expected<EndpointInjected, IoError> broker_endpoint_input_answer(BrokerClient& c) {
    return await_other<kind::EndpointInput, kind::EndpointInjected>(c);
}

std::expected<UserInputReported, IoError> broker_user_input_report(BrokerClient& c,
                                                                   const UserInputReport& report) {
    if (auto sent = broker_send<kind::UserInputReport>(c, report); !sent)
        return std::unexpected(sent.error());
    return await_other<kind::UserInputReport, kind::UserInputReported>(c);
}

std::expected<void, IoError> broker_user_input_paths_reply(BrokerClient& c, const InputPathReply& reply) {
    return broker_send<kind::UserInputPathsReply>(c, reply);
}

std::expected<bool, IoError> broker_brain_restart(BrokerClient& c) {
    if (auto sent = broker_send<kind::BrainRestart>(c); !sent) return std::unexpected(sent.error());
    auto reply = await_other<kind::BrainRestart, kind::BrainRestarted>(c);
    if (!reply) return std::unexpected(reply.error());
    return reply->honored;
}

// ---- Pairing, seals, bring-up ------------------------------------------------------

std::expected<PairJoinReply, IoError> broker_pair_join(BrokerClient& c, std::string_view subnet,
                                                       std::optional<Json> responder_addr,
                                                       std::string_view code) {
    PairJoinReq req{std::string(subnet), std::string(code), std::move(responder_addr)};
    if (auto sent = broker_send<kind::PairJoin>(c, req); !sent) return std::unexpected(sent.error());
    return await_one<kind::PairJoin, kind::PairJoined>(c);
}

std::expected<std::variant<PairJoinReply, MetMember>, IoError> broker_pair_meet(BrokerClient& c,
                                                                                std::string_view subnet,
                                                                                bool verbose) {
    using Result = std::variant<PairJoinReply, MetMember>;
    if (auto sent = broker_send<kind::PairMeet>(c, PairMeetReq{std::string(subnet), verbose}); !sent) {
        return std::unexpected(sent.error());
    }
    return typed_wait<Result>(c, [](InboundMsg& m) -> std::optional<Result> {
        if (auto* joined = std::get_if<PairJoinReply>(&m)) return Result(std::move(*joined));
        if (auto* met = std::get_if<MetMember>(&m)) return Result(std::move(*met));
        return std::nullopt;
    });
}

std::expected<PairJoinReply, IoError> broker_pair_code_submit(BrokerClient& c, std::string_view code,
                                                              std::uint64_t session_id) {
    if (auto sent = broker_send<kind::PairCodeSubmit>(c, PairCodeSubmit{session_id, std::string(code)});
        !sent) {
        return std::unexpected(sent.error());
    }
    return await_one<kind::PairCodeSubmit, kind::PairJoined>(c);
}

std::expected<SealCeremonyReply, IoError> broker_seal_ceremony(BrokerClient& c, std::string_view endpoint,
                                                               std::string_view subnet,
                                                               std::string_view content,
                                                               std::optional<std::string> destination) {
    SealCeremonyReq req{std::string(endpoint), std::string(subnet), proto::b64_encode(content),
                        std::move(destination)};
    if (auto sent = broker_send<kind::SealCeremony>(c, req); !sent) return std::unexpected(sent.error());
    return await_one<kind::SealCeremony, kind::SealCeremonyReply>(c, &seal_ceremony_wording);
}

std::expected<SealCeremonyReply, IoError> broker_seal_enroll(BrokerClient& c, const SealEnrollReq& req) {
    if (auto sent = broker_send<kind::SealEnroll>(c, req); !sent) return std::unexpected(sent.error());
    return await_one<kind::SealEnroll, kind::SealCeremonyReply>(c, &seal_enroll_wording);
}

std::expected<void, IoError> broker_seal_ceremony_code(BrokerClient& c, const SealCeremonyCodeReq& req) {
    return broker_send<kind::SealCeremonyCode>(c, req);
}

std::expected<BroughtUpReply, IoError> broker_bring_up(BrokerClient& c, std::string_view endpoint,
                                                       std::optional<std::string> code) {
    if (auto sent = broker_send<kind::BringUp>(c, BringUpReq{std::string(endpoint), std::move(code)});
        !sent) {
        return std::unexpected(sent.error());
    }
    return await_one<kind::BringUp, kind::BroughtUp>(c, &bring_up_unknown_verb_text);
}

// ---- Images and counters -------------------------------------------------------------

std::expected<std::optional<StallEvictsReply>, IoError> broker_stall_evicts(BrokerClient& c) {
    return raw_request<kind::StallEvicts, kind::StallEvictsReply>(c, broker_deadline_instant(c));
}

std::expected<std::optional<BrokerImageReply>, IoError> broker_image(BrokerClient& c) {
    return broker_image_until(c, broker_deadline_instant(c));
}

std::expected<std::optional<BrokerImageReply>, IoError> broker_image_until(
    BrokerClient& c, std::optional<Deadline> deadline_at) {
    return raw_request<kind::BrokerImage, kind::BrokerImageReply>(c, deadline_at);
}

std::expected<std::optional<std::string>, IoError> broker_image_version(BrokerClient& c,
                                                                        std::optional<Deadline> deadline_at) {
    auto image = broker_image_until(c, deadline_at);
    if (!image) return std::unexpected(image.error());
    if (!*image) return std::optional<std::string>();
    return std::optional<std::string>(std::move((*image)->version));
}

std::expected<std::optional<CoordinatorImageReply>, IoError> broker_coordinator_image(BrokerClient& c) {
    return raw_request<kind::CoordinatorImage, kind::CoordinatorImageReply>(c, broker_deadline_instant(c));
}

std::expected<bool, IoError> broker_coordinator_image_announce(BrokerClient& c, std::uint64_t generation) {
    CoordinatorImageAnnounce announce{std::string(coordinator_version), generation};
    if (auto sent = broker_send<kind::CoordinatorImageAnnounce>(c, announce); !sent)
        return std::unexpected(sent.error());
    auto payload =
        raw_wait<kind::CoordinatorImageAnnounce, kind::CoordinatorImageAnnounceReply>(c, std::nullopt);
    if (!payload) return std::unexpected(payload.error());
    if (!*payload) return false;
    auto reply = decode_record<CoordinatorImageAnnounceReply>(**payload);
    if (!reply) return std::unexpected(IoError::invalid_data(reply.error().text()));
    return reply->accepted;
}

std::expected<void, IoError> broker_adapter_apply(BrokerClient& c, const AdapterApplyReq& req) {
    if (auto sent = broker_send<kind::AdapterApply>(c, req); !sent) return std::unexpected(sent.error());
    Json error_payload;
    auto payload = raw_wait<kind::AdapterApply, kind::Applied>(c, std::nullopt, &error_payload);
    if (!payload) return std::unexpected(payload.error());
    if (*payload) return {};
    auto error = decode_record<ErrorEvent>(error_payload);
    return std::unexpected(
        IoError{IoError::Kind::Other, error ? error->message : "adapter apply failed", {}});
}

}  // namespace vyn::wire
