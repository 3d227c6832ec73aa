/*
 * Runs one-line request and reply exchanges with a peer node over broker streams: messages, forks,
 * knocks, answer receipts, code redemptions, presence, rest and digest pulls. Each opens a stream,
 * writes one encoded record with the finish mark, subscribes, and then reads broker events until a
 * reply, an end, an error or the deadline. Most share open_and_write and await_reply, while
 * presence_probe spells out the same steps to trace them. Clients must pass their admission check
 * first, because the code after it dereferences read_deadline. Message sends differ in that a
 * failure after the write becomes an outcome, not an error.
 */
#include "vyn/net/xnode/request.hpp"

#include <fmt/format.h>

#include <variant>

#include "vyn/net/wire/reply_wait.hpp"
#include "vyn/net/xnode/digest_pull_client.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::net::xnode {

namespace {

namespace vw = vyn::wire;
namespace nw = vyn::net::wire;
using vw::IoError;
using SteadyClock = std::chrono::steady_clock;

// What one broker event means to the exchange of one stream.
struct StreamEvent {
    enum class Kind { Data, End, BrokerError, Other } kind = Kind::Other;
    std::string bytes;  // Data: the chunk; BrokerError: the broker's text
};

// Sorts one message by type and stream id. Data or an end that belongs to another stream falls
// through to Other, so callers need no id check of their own. The chunk is moved out of msg, which
// must not be read for its bytes afterwards.
StreamEvent stream_event_of(vw::InboundMsg& msg, std::uint64_t stream_id) {
    if (auto* data = std::get_if<vw::StreamDataMsg>(&msg); data && data->stream_id == stream_id)
        return {StreamEvent::Kind::Data, std::move(data->bytes)};
    if (auto* end = std::get_if<vw::NetStreamEof>(&msg); end && end->stream_id == stream_id)
        return {StreamEvent::Kind::End, {}};
    // The broker's refusals carry no stream: any of them ends the exchange.
    if (auto* error = std::get_if<vw::ErrorEvent>(&msg))
        return {StreamEvent::Kind::BrokerError, error->message};
    return {};
}

// Opens the stream, writes the one line with this side finished, subscribes.
std::expected<std::uint64_t, IoError> open_and_write(vw::BrokerClient& c, const Peer& peer,
                                                     std::string_view line,
                                                     std::optional<vw::OpStamp> stamp) {
    // The stamp travels with the open request only; the send and the subscribe are not given it.
    auto opened = vw::broker_net_stream_open(c, peer.conn_id, stamp);
    if (!opened) return std::unexpected(opened.error());
    // Finishing with the only line tells the peer that no more input follows, while the reply can
    // still come back on the same stream.
    if (auto sent = vw::broker_net_stream_send(c, opened->stream_id, line, std::nullopt, /*finish=*/true);
        !sent)
        return std::unexpected(sent.error());
    if (auto sub = vw::broker_net_stream_subscribe(c, opened->stream_id, 0); !sub)
        return std::unexpected(sub.error());
    return opened->stream_id;
}

// How long an answer's stream end is waited for once the answer is in. The
// peer ends the stream with its answer, so the end is on its way already; read
// before the caller lets its connection go, the daemon never writes it to a
// client that has left (which retires that connection with a line in its log).
// The end is normally read at once; the bound covers a daemon thread that a
// loaded machine leaves unscheduled for a few slices between the two.
constexpr std::chrono::milliseconds answer_end_wait{50};

void read_answer_end(vw::BrokerClient& c, std::uint64_t stream_id) {
    // One fixed end time for the whole loop: events of other streams are read and dropped here,
    // but they cannot stretch the wait past 50 ms. A failed read is ignored, since the answer is
    // already settled and must not be turned into an error.
    const auto until = SteadyClock::now() + answer_end_wait;
    for (;;) {
        auto msg = vw::brain_event_loop(c, until);
        if (!msg) return;
        const auto kind = stream_event_of(*msg, stream_id).kind;
        if (kind == StreamEvent::Kind::End || kind == StreamEvent::Kind::BrokerError) return;
    }
}

// Feeds the wait with the stream's events until it settles. A wait that ends
// at the deadline settles it as silent; any other failed read is the error.
template <class R>
std::expected<nw::ReplyWaitResult<R>, IoError> await_reply(vw::BrokerClient& c, std::uint64_t stream_id,
                                                           nw::ReplyWait<R>& wait) {
    for (;;) {
        // The deadline is asked for again on each round because data fed to the wait may have
        // moved it.
        auto msg = vw::brain_event_loop(c, wait.deadline());
        // Taken after the read returns, so the wait is told when the event was seen and not when
        // the read began.
        const auto now = SteadyClock::now();
        if (!msg) {
            if (msg.error().kind != IoError::Kind::TimedOut) return std::unexpected(msg.error());
            // The reader may give up a hair early; the wait itself decides.
            if (wait.on_clock(std::max(now, wait.deadline()))) return *wait.result();
            continue;
        }
        auto event = stream_event_of(*msg, stream_id);
        switch (event.kind) {
            case StreamEvent::Kind::Data:
                wait.on_data(event.bytes, now);
                break;
            case StreamEvent::Kind::End:
                wait.on_end(now);
                break;
            case StreamEvent::Kind::BrokerError:
                // This moves the text out of event, so only event.kind may be used below the
                // switch.
                wait.on_error(std::move(event.bytes), now);
                break;
            case StreamEvent::Kind::Other:
                // Unrelated events still move the wait's clock, so steady traffic on other streams
                // cannot keep an overdue wait from settling.
                wait.on_clock(now);
                break;
        }
        if (wait.settled()) {
            // Only an answer that came as data can have its end still outstanding. After End or
            // BrokerError the exchange is over, and a wait settled by the clock has no answer
            // whose end could follow.
            if (event.kind == StreamEvent::Kind::Data) read_answer_end(c, stream_id);
            return *wait.result();
        }
    }
}

// Kind Other keeps the broker's own text apart from a timeout: reply_read_budget_error passes such
// an error through unchanged.
IoError broker_refusal(std::string text) {
    return IoError{IoError::Kind::Other, std::move(text), {}};
}

// The renewing exchange of the pump-mode clients, up to the wait's result.
template <class R, class Record>
std::expected<nw::ReplyWaitResult<R>, IoError> renewing_exchange(vw::BrokerClient& c, const Peer& peer,
                                                                 const Record& record,
                                                                 std::string_view label) {
    // Must stay ahead of the wait below, which dereferences read_deadline without a test. The
    // label names the operation for the check's error.
    if (auto ok = vw::require_pump_brain(c, label); !ok) return std::unexpected(ok.error());
    auto stream = open_and_write(c, peer, nw::ndjson_encode_line(record), std::nullopt);
    if (!stream) return std::unexpected(stream.error());
    nw::ReplyWait<R> wait(SteadyClock::now(), *c.read_deadline, nw::ReplyBudget::RestartsOnData);
    auto result = await_reply(c, *stream, wait);
    if (!result) return std::unexpected(result.error());
    // A Failed wait becomes an error here, so callers receive only replies, silence and ends as
    // results. Silence is thus not an error at this level; each caller decides what it means.
    if (result->kind == nw::ReplyWaitResult<R>::Kind::Failed)
        return std::unexpected(broker_refusal(result->error));
    return result;
}

// Wall-clock time, used for the stamp of an outbound note. Deadlines in this code use the steady
// clock, and the two must not be mixed.
std::uint64_t wall_ms() {
    return vw::now_unix_ms();
}

}  // namespace

std::string_view wan_outcome_name(WanOutcome outcome) {
    switch (outcome) {
        case WanOutcome::Delivered:
            return "Delivered";
        case WanOutcome::Spooled:
            return "Spooled";
        case WanOutcome::Duplicate:
            return "Duplicate";
        case WanOutcome::Refused:
            return "Refused";
        case WanOutcome::NoPerch:
            return "NoPerch";
        case WanOutcome::NoReply:
            return "NoReply";
        case WanOutcome::Parked:
            return "Parked";
        case WanOutcome::TimedOut:
            return "TimedOut";
    }
    return "NoReply";
}

// Maps the peer's word to the local enum, with NoReply for a word that is not known. Parked and
// TimedOut never come from here: wan_await_outcome sets them from the reply's parked text and from
// silence.
WanOutcome wan_outcome_parse(std::string_view word) {
    auto known = nw::wan_outcome_from_word(word);
    if (!known) return WanOutcome::NoReply;
    switch (*known) {
        case nw::WanOutcome::Delivered:
            return WanOutcome::Delivered;
        case nw::WanOutcome::Spooled:
            return WanOutcome::Spooled;
        case nw::WanOutcome::Duplicate:
            return WanOutcome::Duplicate;
        case nw::WanOutcome::Refused:
            return WanOutcome::Refused;
        case nw::WanOutcome::NoPerch:
            return WanOutcome::NoPerch;
    }
    return WanOutcome::NoReply;
}

// Parked does not count as success although it starts out as Spooled, and this decides whether
// wan_note_recent_outbound records the send.
bool wan_outcome_is_success(WanOutcome outcome) {
    return outcome == WanOutcome::Delivered || outcome == WanOutcome::Spooled ||
           outcome == WanOutcome::Duplicate;
}

void wan_note_recent_outbound(const nw::WanMessage& message, std::string_view peer_node, WanOutcome outcome,
                              std::uint64_t now_ms) {
    // Nothing is recorded unless the send succeeded and the message has a non-empty sender_proven.
    // A Duplicate is recorded like a Delivered, while a Refused or TimedOut leaves no trace.
    if (!wan_outcome_is_success(outcome)) return;
    if (!message.sender_proven || message.sender_proven->empty()) return;
    policy::access::recent_outbound_note(*message.sender_proven, peer_node, now_ms);
}

namespace {

// The peer's answer on the stream the message went out on, subscribed.
WanOutcome wan_await_outcome(vw::BrokerClient& client, const Peer& peer, const nw::WanMessage& message,
                             std::uint64_t stream_id, std::string* parked_why = nullptr,
                             std::optional<bool>* acknowledged = nullptr) {
    // Needs read_deadline to be set; both callers run require_pump_brain before they get here.
    nw::ReplyWait<nw::WanReply> wait(SteadyClock::now(), *client.read_deadline, nw::ReplyBudget::RestartsOnData);
    auto result = await_reply(client, stream_id, wait);
    // The message is already written, so a failed read cannot be reported as a failed send. This
    // path returns before the outbound note.
    if (!result) return WanOutcome::NoReply;
    using K = nw::ReplyWaitResult<nw::WanReply>::Kind;
    WanOutcome outcome = WanOutcome::NoReply;
    switch (result->kind) {
        case K::Reply:
            outcome = wan_outcome_parse(result->reply->outcome);
            // A reply that parses to Spooled but carries a parked text is reported as Parked, and
            // the text is handed over only if the caller gave a place for it. For example,
            // wan_send gives none, so its caller learns Parked without the reason.
            if (outcome == WanOutcome::Spooled && result->reply->parked) {
                outcome = WanOutcome::Parked;
                if (parked_why) *parked_why = *result->reply->parked;
            }
            break;
        case K::Silent:
            outcome = WanOutcome::TimedOut;
            // Silence after the peer's transport took the message is a node
            // that holds it and never answered; silence before is a node
            // that may never have had it. A daemon that cannot tell leaves it open.
            if (acknowledged)
                if (auto acked = vw::broker_net_stream_acked(client, stream_id)) *acknowledged = *acked;
            break;
        case K::Ended:
        case K::Failed:
            outcome = WanOutcome::NoReply;
            break;
    }
    // Runs after the switch so that it sees the final outcome: a Spooled reply turned into Parked
    // is not noted.
    wan_note_recent_outbound(message, peer.node_id, outcome, wall_ms());
    return outcome;
}

}  // namespace

// Sends on a connection that is already up. An error return means the client was not admitted or
// no stream was opened, so the message was not written by this call; everything later is a
// WanOutcome.
std::expected<WanOutcome, IoError> wan_send(vw::BrokerClient& client, const Peer& peer,
                                            const nw::WanMessage& message) {
    if (auto ok = vw::require_pump_brain(client, "a cross-node message send"); !ok)
        return std::unexpected(ok.error());
    auto opened = vw::broker_net_stream_open(client, peer.conn_id, std::nullopt);
    if (!opened) return std::unexpected(opened.error());
    // From the write on the peer may hold the message: a failure past here
    // cannot say it was not taken, so it is no reply, never a failed send.
    const std::uint64_t stream_id = opened->stream_id;
    if (!vw::broker_net_stream_send(client, stream_id, nw::ndjson_encode_line(message), std::nullopt, true) ||
        !vw::broker_net_stream_subscribe(client, stream_id, 0))
        return WanOutcome::NoReply;
    return wan_await_outcome(client, peer, message, stream_id);
}

// Dials and sends in one broker request, then sorts the answer by two optional fields. Neither
// stream_id nor stream_error means only the dial was done; an error alone means no stream was
// opened; both mean the write went wrong partway; an id alone means the message is out and a reply
// can be awaited.
WanDialSend wan_dial_send(vw::BrokerClient& client, const proto::Json& addr, const nw::WanMessage& message,
                          std::string_view node, std::optional<std::chrono::milliseconds> within) {
    WanDialSend out;
    if (auto ok = vw::require_pump_brain(client, "a cross-node message send"); !ok) {
        out.outcome = std::unexpected(ok.error());
        return out;
    }
    auto dialed = vw::broker_net_dial_send(client, addr, nw::ndjson_encode_line(message), within);
    if (!dialed) {
        out.outcome = std::unexpected(dialed.error());
        return out;
    }
    // Set as soon as the dial succeeds, so a caller can tell an error before the connection from
    // one after it, where out.peer is filled in as well.
    out.dialled = true;
    out.peer = Peer::of(*dialed);
    // An answer without a node id falls back to the node the caller named. The outbound note is
    // filed under this id, so it should not stay empty.
    if (out.peer.node_id.empty()) out.peer.node_id = std::string(node);
    // A daemon that predates the one request only dialled.
    if (!dialed->stream_id && !dialed->stream_error) {
        // This path opens its own stream on the new connection. It has no way to fill parked or
        // acknowledged, which keep their initial values.
        out.outcome = wan_send(client, out.peer, message);
        return out;
    }
    if (!dialed->stream_id) {
        out.outcome = std::unexpected(IoError{IoError::Kind::Other, *dialed->stream_error, {}});
        return out;
    }
    // Written in part, perhaps whole: the peer may hold the message.
    if (dialed->stream_error) {
        out.outcome = WanOutcome::NoReply;
        return out;
    }
    // No subscribe is made here, unlike in wan_send, because wan_await_outcome expects a stream
    // that is already subscribed by the dial request.
    out.outcome = wan_await_outcome(client, out.peer, message, *dialed->stream_id, &out.parked, &out.acknowledged);
    return out;
}

std::expected<nw::ForkReading, IoError> fork_request(vw::BrokerClient& client, const Peer& peer,
                                                     const nw::ForkRecord& record) {
    // A silent or ended stream comes back as a result and is left to fork_reading to interpret.
    // Errors are kept for a refused client, a failed open, send, subscribe or read, and a broker
    // error.
    auto result = renewing_exchange<nw::ForkReply>(client, peer, record, "a cross-node fork request");
    if (!result) return std::unexpected(result.error());
    return nw::fork_reading(*result);
}

std::expected<KnockRequestOutcome, IoError> knock_request(vw::BrokerClient& client, const Peer& peer,
                                                          const nw::KnockRecord& record) {
    auto result = renewing_exchange<nw::KnockReply>(client, peer, record, "a cross-node knock");
    if (!result) return std::unexpected(result.error());
    using K = nw::ReplyWaitResult<nw::KnockReply>::Kind;
    using O = KnockRequestOutcome::Kind;
    // Settles the cases without a reply first; only past this switch may result->reply be
    // dereferenced.
    switch (result->kind) {
        case K::Reply:
            break;
        case K::Silent:
            return KnockRequestOutcome{O::TimedOut, {}};
        case K::Ended:
        case K::Failed:
            return KnockRequestOutcome{O::NoReply, {}};
    }
    const auto& word = result->reply->outcome;
    // An unknown word gives an empty optional, which equals none of the values compared below. It
    // therefore ends as Other with the peer's raw word kept for the caller.
    const auto known = nw::knock_outcome_from_word(word);
    if (known == nw::KnockOutcome::Queued) return KnockRequestOutcome{O::Queued, {}};
    if (known == nw::KnockOutcome::RateLimited) return KnockRequestOutcome{O::RateLimited, {}};
    if (known == nw::KnockOutcome::Degraded) return KnockRequestOutcome{O::Degraded, {}};
    return KnockRequestOutcome{O::Other, word};
}

std::expected<nw::AnswerReading, IoError> answer_receipt_request(vw::BrokerClient& client, const Peer& peer,
                                                                 const nw::AnswerRecord& record) {
    auto result = renewing_exchange<nw::AnswerReply>(client, peer, record, "a cross-node answer receipt");
    if (!result) return std::unexpected(result.error());
    return nw::answer_reading(*result);
}

std::expected<nw::RedeemReading, IoError> redeem_request(vw::BrokerClient& client, const Peer& peer,
                                                         const nw::RedeemRecord& record) {
    auto result = renewing_exchange<nw::RedeemReply>(client, peer, record, "a cross-node code redemption");
    if (!result) return std::unexpected(result.error());
    return nw::redeem_reading(*result);
}

std::string_view presence_outcome_name(PresenceOutcome outcome) {
    switch (outcome) {
        case PresenceOutcome::Listening:
            return "Listening";
        case PresenceOutcome::Busy:
            return "Busy";
        case PresenceOutcome::Offline:
            return "Offline";
        case PresenceOutcome::Unknown:
            return "Unknown";
        case PresenceOutcome::PeerSilent:
            return "PeerSilent";
    }
    return "Unknown";
}

namespace {

// The match is exact and case-sensitive: "busy" gives Busy, while "Busy" or an empty word gives
// Unknown.
PresenceOutcome presence_of_word(std::string_view word) {
    if (word == "listening") return PresenceOutcome::Listening;
    if (word == "busy") return PresenceOutcome::Busy;
    if (word == "offline") return PresenceOutcome::Offline;
    return PresenceOutcome::Unknown;
}

// Runs one step of the probe as a traced stage: the stage's closing line
// carries the step's value or its error.
template <class Step, class Describe>
auto presence_stage(std::string_view stage, std::string_view budget, Step&& step, Describe&& describe) {
    // The trace begins before the step runs, so the stage covers the step itself. describe is
    // called only on success, which is why the callbacks may dereference the result they get; the
    // result is returned unchanged.
    auto trace = store::roster_wait_begin(stage, budget);
    auto result = step();
    if (result)
        store::roster_wait_finish(trace, fmt::format("outcome=ok {}", describe(result)));
    else
        store::roster_wait_finish(trace, fmt::format("outcome=error error={}", result.error().text()));
    return result;
}

}  // namespace

// Asks a peer for the presence of an endpoint, with each step traced under its own stage. Silence
// and an end without a reply are outcomes, PeerSilent and Unknown; failed steps, failed reads and
// broker errors are returned as errors. Every exit from the reply loop closes the trace first, and
// a new exit must do the same.
std::expected<PresenceOutcome, IoError> presence_probe(vw::BrokerClient& client, const Peer& peer,
                                                       const nw::PresenceRecord& record) {
    constexpr std::string_view per_op = "carrier_per_operation_wall_reply";
    auto admitted = presence_stage(
        "presence.carrier_admission", "none",
        [&] { return vw::require_pump_brain(client, "a cross-node presence probe"); },
        [](const auto&) { return std::string("admitted=true"); });
    if (!admitted) return std::unexpected(admitted.error());
    auto opened = presence_stage(
        "presence.open_stream", per_op, [&] { return vw::broker_net_stream_open(client, peer.conn_id); },
        [](const auto& o) { return fmt::format("stream={}", o->stream_id); });
    if (!opened) return std::unexpected(opened.error());
    const auto stream_id = opened->stream_id;
    auto sent = presence_stage(
        "presence.send_finish", per_op,
        [&] {
            return vw::broker_net_stream_send(client, stream_id, nw::ndjson_encode_line(record), std::nullopt,
                                              /*finish=*/true);
        },
        [&](const auto&) { return fmt::format("stream={} finish=true", stream_id); });
    if (!sent) return std::unexpected(sent.error());
    auto subscribed = presence_stage(
        "presence.subscribe", per_op, [&] { return vw::broker_net_stream_subscribe(client, stream_id, 0); },
        [&](const auto&) { return fmt::format("stream={}", stream_id); });
    if (!subscribed) return std::unexpected(subscribed.error());

    auto trace = store::roster_wait_begin("presence.reply", "wall_rearmed_on_matching_data");
    // read_deadline is dereferenced untested, so the carrier admission stage has to stay first.
    const auto budget = *client.read_deadline;
    auto deadline = SteadyClock::now() + budget;
    trace.line(
        fmt::format("budget_remaining_ms={} producer=subscribed stream={}", budget.count(), stream_id));
    std::uint64_t events = 0, data_frames = 0, reply_bytes = 0;
    // Captures by reference, so each call prints the counts of that moment.
    auto counters = [&] {
        return fmt::format("events={} data_frames={} reply_bytes={}", events, data_frames, reply_bytes);
    };
    // Kept across events so that a reply line split over several data frames can still be decoded.
    nw::NdjsonDecoder<nw::PresenceReply> decoder;
    for (;;) {
        auto msg = vw::brain_event_loop(client, deadline);
        if (!msg) {
            if (msg.error().kind == IoError::Kind::TimedOut) {
                store::roster_wait_finish(
                    trace, fmt::format("outcome=peer_silent {} producer=no_decoded_reply", counters()));
                return PresenceOutcome::PeerSilent;
            }
            store::roster_wait_finish(
                trace, fmt::format("outcome=read_error {} error={}", counters(), msg.error().text()));
            return std::unexpected(msg.error());
        }
        // Counts events of other streams too, unlike the two counters below. Two foreign events
        // and one matching frame of 40 bytes give events=3 data_frames=1 reply_bytes=40.
        ++events;
        auto event = stream_event_of(*msg, stream_id);
        switch (event.kind) {
            case StreamEvent::Kind::Data: {
                // Only data of this stream renews the budget, even when it does not complete a
                // reply. With a budget of 30 s, a frame seen 29 s after the start moves the
                // deadline to 59 s, while a foreign event leaves it at 30 s.
                deadline = SteadyClock::now() + budget;
                ++data_frames;
                reply_bytes += event.bytes.size();
                trace.line(fmt::format("{} producer=matching_data budget_rearmed=true", counters()));
                if (auto reply = nw::ndjson_decode_first(decoder, event.bytes)) {
                    store::roster_wait_finish(
                        trace, fmt::format("outcome=answered {} producer=decoded_reply", counters()));
                    return presence_of_word(reply->presence);
                }
                break;
            }
            case StreamEvent::Kind::End:
                store::roster_wait_finish(
                    trace, fmt::format("outcome=eof_without_reply {} producer=stream_eof", counters()));
                return PresenceOutcome::Unknown;
            case StreamEvent::Kind::BrokerError:
                store::roster_wait_finish(
                    trace, fmt::format("outcome=broker_error {} error={}", counters(), event.bytes));
                // The text is moved only now, after the trace line above has used it.
                return std::unexpected(broker_refusal(std::move(event.bytes)));
            case StreamEvent::Kind::Other:
                break;
        }
    }
}

std::expected<net::rest::RestReading, IoError> rest_request(vw::BrokerClient& client, const Peer& peer,
                                                            std::optional<vw::OpStamp> stamp,
                                                            const net::rest::RestRequest& request) {
    // A client that cannot bound its reads could hold the caller for ever on a
    // silent peer; one with a reader but no deadline of its own waits 30 s.
    if (!client.is_split()) {
        if (auto ok = vw::require_pump_brain(client, "a cross-node rest request"); !ok)
            return std::unexpected(ok.error());
    }
    auto stream = open_and_write(client, peer, nw::ndjson_encode_line(net::rest::RestRecord{request}), stamp);
    if (!stream) return std::unexpected(stream.error());
    auto wait =
        net::rest::rest_reply_wait(SteadyClock::now(), client.read_deadline.value_or(rest_default_deadline));
    auto result = await_reply(client, *stream, wait);
    if (!result) return std::unexpected(result.error());
    auto reading = net::rest::rest_reading(*result);
    // A timeout and a failed stream are turned from readings into errors, so a returned reading is
    // never one of those two. The timeout keeps kind TimedOut, which reply_read_budget_error
    // recognises.
    switch (reading.kind) {
        case net::rest::RestReading::Kind::TimedOut:
            return std::unexpected(IoError::timed_out("rest reply: no reply within the read deadline"));
        case net::rest::RestReading::Kind::StreamFailed:
            return std::unexpected(broker_refusal(std::move(reading.text)));
        default:
            return reading;
    }
}

std::expected<digestpull::DigestPullReading, IoError> digest_pull_request(vw::BrokerClient& client, const Peer& peer,
                                                                         std::string_view endpoint,
                                                                         std::optional<std::uint64_t> window_turns,
                                                                         std::string_view op_id,
                                                                         std::optional<vw::OpStamp> stamp) {
    // A blocking client could wait for ever on a peer that accepts the stream
    // and never answers.
    if (auto ok = digestpull::digest_pull_precheck(client); !ok) return std::unexpected(ok.error());
    const digestpull::DigestPullRecord record{
        digestpull::digest_pull_request(std::string(endpoint), window_turns, std::string(op_id))};
    auto stream = open_and_write(client, peer, nw::ndjson_encode_line(record), stamp);
    if (!stream) return std::unexpected(stream.error());
    // Relies on the precheck above for a read_deadline that can be dereferenced.
    auto wait = digestpull::digest_pull_reply_wait(SteadyClock::now(), *client.read_deadline);
    auto result = await_reply(client, *stream, wait);
    if (!result) return std::unexpected(result.error());
    auto reading = digestpull::digest_pull_reading(*result);
    // Only StreamFailed becomes an error; every other kind of reading goes back to the caller as
    // it is.
    if (reading.kind == digestpull::DigestPullReading::Kind::StreamFailed)
        return std::unexpected(broker_refusal(std::move(reading.text)));
    return reading;
}

// Rewrites the text of a timeout and keeps its kind and code, so callers can still test for
// TimedOut. The old text ends up in the parentheses: "x" becomes "... dropping peer (x)". Errors
// of other kinds pass through untouched.
IoError reply_read_budget_error(IoError error) {
    if (error.kind != IoError::Kind::TimedOut) return error;
    return IoError{
        IoError::Kind::TimedOut,
        fmt::format("peer reply-read: no progress within budget — dropping peer ({})", error.text()),
        error.code};
}

}  // namespace vyn::net::xnode
