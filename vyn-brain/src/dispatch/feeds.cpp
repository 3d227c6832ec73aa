/*
 * Answers peer streams that carry newline-delimited JSON records: messages, forks, knocks,
 * presence questions, answers and code redemptions. The feeds share one loop, feed_read, which
 * subscribes to the stream, decodes records and passes each to the feed's step until the stream
 * ends or the broker reports an error. The first reply line also finishes the sending side, so
 * records after it are still served and counted while their replies are dropped. A step that
 * yields no line leaves the peer without an answer, which is how a refused admission looks from
 * outside. The peer is taken from the call, not from the record, and admission is judged on it.
 */
#include "vyn/brain/dispatch/feeds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "vyn/brain/dispatch/redeem.hpp"
#include "vyn/net/answermsg/answermsg.hpp"
#include "vyn/net/forkmsg/forkmsg.hpp"
#include "vyn/net/knockmsg/knockmsg.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"
#include "vyn/net/wire/wanmsg.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/socket_addr.hpp"
#include "vyn/sys/tcp_probe.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::brain::dispatch {

namespace {

namespace nw = vyn::net::wire;

// Bounds the connect attempt behind a presence answer; the feed handles nothing else on its stream
// while the probe runs.
constexpr std::chrono::milliseconds listener_probe_timeout{500};

std::uint64_t feed_now_ms() {
    return wire::now_unix_ms();
}

// A feed's one reply, sent with the stream's finish (the broker's confirmation
// is not awaited); a later one is dropped.
class FeedReply {
  public:
    explicit FeedReply(StreamCall& call) : call_(call) {}
    void operator()(std::string_view line) {
        if (sent_) return;
        // Set before the send, whose result is discarded: a reply that fails to go out is not
        // tried again.
        sent_ = true;
        (void)wire::broker_net_stream_send(call_.client, call_.stream_id, line, std::nullopt, true);
    }

  private:
    // Held by reference, so the call must outlive this object and any callback that captured it.
    StreamCall& call_;
    bool sent_ = false;
};

// The reading loop every feed shares. `step` takes one decoded record and
// returns its reply line, if any; a step that also takes the `FeedReply` may
// send it itself before it returns. `served` records were served already from
// the stream's first line, whose `skip` bytes (line feed included) the stream
// repeats from its start and the loop passes over.
template <class R, class Step>
DispatchOutcome feed_read(StreamCall& call, std::string_view note, Step&& step, FeedReply& reply,
                          std::uint64_t served = 0, std::size_t skip = 0) {
    if (auto sent = wire::broker_net_stream_subscribe(call.client, call.stream_id, 0); !sent)
        return DispatchOutcome::failed(sent.error().text());
    // One decoder serves the whole stream, because a record can be cut at any byte between two
    // data messages.
    nw::NdjsonDecoder<R> decoder;
    std::uint64_t count = served;
    for (;;) {
        // The deadline is asked for again on each round instead of being fixed once for the whole
        // stream.
        auto msg = wire::brain_event_loop(call.client, wire::broker_deadline_instant(call.client));
        if (!msg) return DispatchOutcome::failed(msg.error().text());
        if (auto* data = std::get_if<wire::StreamDataMsg>(&*msg); data && data->stream_id == call.stream_id) {
            std::string_view bytes = data->bytes;
            // The skipped opener may span several data messages. With skip at 120 and a first
            // message of 100 bytes, all 100 are passed over and 20 remain; the next message loses
            // its first 20 bytes and the rest is decoded.
            const std::size_t passed = std::min(skip, bytes.size());
            bytes.remove_prefix(passed);
            skip -= passed;
            for (R& record : nw::ndjson_decode_batch(decoder, bytes)) {
                ++count;
                std::optional<std::string> line;
                // Chosen at compile time from the step's signature, so a step without the second
                // parameter needs no change to run in this loop.
                if constexpr (std::is_invocable_v<Step&, R&, FeedReply&>)
                    line = step(record, reply);
                else
                    line = step(record);
                // If the step already sent an early reply, FeedReply drops this line, so the step
                // may return one either way.
                if (line) reply(*line);
            }
        } else if (auto* eof = std::get_if<wire::NetStreamEof>(&*msg); eof && eof->stream_id == call.stream_id) {
            // The pattern is a parameter and not a compile-time constant, hence fmt::runtime. It
            // must hold one placeholder for the count, which includes records served before the
            // subscription.
            return DispatchOutcome::served(fmt::format(fmt::runtime(note), count));
        } else if (auto* error = std::get_if<wire::ErrorEvent>(&*msg)) {
            // An error event is not matched against the stream id: one that arrives on this client
            // ends the feed. Events of other kinds, or for other streams, match no branch and the
            // loop reads on.
            return DispatchOutcome::failed(error->message);
        }
    }
}

// For feeds that never answer early: the reply object lives here for the length of the read, and
// nothing is skipped or counted beforehand.
template <class R, class Step>
DispatchOutcome feed_read(StreamCall& call, std::string_view note, Step&& step) {
    FeedReply reply(call);
    return feed_read<R>(call, note, std::forward<Step>(step), reply);
}

// Carries a missing reply through as a missing line, so that silence stays distinct from a refusal
// that is spoken.
template <class Reply>
std::optional<std::string> line_of(const std::optional<Reply>& reply) {
    if (!reply) return std::nullopt;
    return nw::ndjson_encode_line(*reply);
}

std::optional<std::vector<wire::SessionInfo>> hosted_sessions(std::string_view broker_socket) {
    // Uses a broker connection of its own, because the feed's client is busy delivering stream
    // events. A failed connect or listing gives nullopt, which is not the same as an empty list of
    // sessions.
    auto client = wire::broker_connect_with_reader(broker_socket, wire::now_unix_ms(),
                                                   proto::limits::peer_reply_wait, true);
    if (!client) return std::nullopt;
    auto sessions = wire::broker_sessions(*client);
    if (!sessions) return std::nullopt;
    return std::move(*sessions);
}

}  // namespace

// An empty `log` function falls back to emit_line, whose result is ignored: a line that cannot be
// written does not change the outcome of the work it reports.
void dispatch_say(const std::function<void(std::string_view)>& log, std::string_view line) {
    if (log)
        log(line);
    else
        (void)proto::emit_line(line);
}

// ---- Message ---------------------------------------------------------------------

DispatchOutcome message_feed(StreamCall& call, const DispatchHandlers& handlers) {
    FeedReply reply(call);
    // Used both for the opener and as the loop's step, so a message is handled the same way
    // whichever path brings it.
    auto serve = [&](const nw::WanMessage& message, FeedReply& to) {
        // Lets the handler answer before it has finished its work; the line it finally returns is
        // then dropped. The callback refers to `to` by reference and must not be called after the
        // handler returns.
        const DispatchHandlers::WanAnswer answer = [&](const nw::WanReply& early) {
            to(nw::ndjson_encode_line(early));
        };
        return std::optional<std::string>(
            nw::ndjson_encode_line(handlers.wan_receive(message, call.peer, call.paths.endpoint_root, answer)));
    };
    // The sender waits for the answer alone: the message the opener already
    // holds is served before the stream is subscribed, which then only brings
    // its end (and any record after the first, served as before).
    std::uint64_t served = 0;
    std::size_t skip = 0;
    // The opener is that line already parsed under the peer-line rules: it is
    // read as the record, not parsed a second time.
    if (call.first_line)
        if (auto first = nw::wan_message_of_opener(call.opener)) {
            if (auto line = serve(*first, reply)) reply(*line);
            served = 1;
            // The extra byte is the line feed, which first_line does not contain. An opener of 200
            // bytes gives skip 201 and served 1, so a stream that then just ends reports one
            // record. If the opener is no message, both stay 0 and the loop reads from the first
            // byte.
            skip = call.first_line->size() + 1;
        }
    return feed_read<nw::WanMessage>(call, "wan feed: {} record(s)", serve, reply, served, skip);
}

// ---- Fork ------------------------------------------------------------------------

std::optional<nw::ForkReply> serve_fork_request(const nw::ForkRecord& record, std::string_view peer,
                                                const DispatchHandlers& handlers) {
    // The endpoint-id rule comes before any lookup: such a source is no path.
    if (auto refused = nw::fork_source_refusal(record)) return refused;
    // A peer that may not fork this source gets no reply at all, while the outcomes further down
    // name a reason. The check must stay ahead of fork_endpoint, which does the work.
    if (policy::access::access_admit_surface(record.source, peer, "FORK", false) ==
        policy::access::InboundAdmission::Refused)
        return std::nullopt;
    // The handler takes whole seconds: 1700000000999 ms becomes 1700000000, the fraction being cut
    // off.
    const auto now_s = feed_now_ms() / 1000;
    const ForkDone done = handlers.fork_endpoint(record.source, record.new_id, record.subnet, now_s);
    using K = ForkDone::Kind;
    switch (done.kind) {
        case K::Forked:
            return nw::fork_reply(nw::ForkOutcome::Forked);
        case K::NoSource:
            return nw::fork_reply_no_source(record.source);
        case K::NoSubnet:
            return nw::fork_reply_no_subnet(record.subnet);
        case K::Taken:
            return nw::fork_reply(nw::ForkOutcome::Taken, done.text);
        case K::BadRequest:
            return nw::fork_reply(nw::ForkOutcome::BadRequest, done.text);
        // Leaves the switch for the return below it, which also gives a Failed reply for a value
        // that matches no case.
        case K::Failed:
            break;
    }
    return nw::fork_reply(nw::ForkOutcome::Failed, done.text);
}

DispatchOutcome fork_feed(StreamCall& call, const DispatchHandlers& handlers) {
    return feed_read<nw::ForkRecord>(call, "fork feed: {} record(s)", [&](const nw::ForkRecord& record) {
        return line_of(serve_fork_request(record, call.peer, handlers));
    });
}

// ---- Knock -----------------------------------------------------------------------

nw::KnockReply knock_intake(const nw::KnockRecord& record, std::string_view peer, std::uint64_t now_ms,
                            const std::function<void(std::string_view)>& log) {
    namespace kn = vyn::policy::knock;
    // Set once the callback runs, which means the store could be read. If the update fails with
    // this still false, the load was at fault and the log says DEGRADED; if true, the save was,
    // and it says WRITE_FAIL. The peer sees Degraded in both cases.
    bool loaded = false;
    bool limited = false;
    // One locked update from load to save: two intakes at once never lose
    // each other's knock or arrival row.
    auto updated = kn::knock_store_update([&](kn::KnockStore& store) {
        loaded = true;
        kn::knock_expire_pending(store, now_ms);
        if (!kn::knock_arrival_admit(store, peer, now_ms, proto::limits::knock_arrivals)) {
            limited = true;
            // False means there is nothing to save, and the update still counts as successful.
            // `limited` is therefore what turns the reply into RateLimited.
            return false;
        }
        // The wire carries endpoint-tier knocks only, as the knocking side files them.
        kn::knock_store_upsert(store, kn::knock_new(record.id, nw::knock_filed_knocker(record, peer),
                                                    std::string(peer), record.target, kn::TargetTier::Endpoint,
                                                    record.surfaces,
                                                    record.mutual, record.as_user, now_ms));
        return true;
    });
    if (!updated) {
        dispatch_say(log, fmt::format("{}: {}", loaded ? "KNOCK_STORE_WRITE_FAIL" : "KNOCK_STORE_DEGRADED",
                                      updated.error()));
        return nw::knock_reply(nw::KnockOutcome::Degraded);
    }
    return nw::knock_reply(limited ? nw::KnockOutcome::RateLimited : nw::KnockOutcome::Queued);
}

// Unlike the fork and presence feeds, this one has a reply for each record, even when the store
// fails. The clock is read per record, so expiry and the arrival limit are judged at the time of
// that knock.
DispatchOutcome knock_feed(StreamCall& call, const std::function<void(std::string_view)>& log) {
    return feed_read<nw::KnockRecord>(call, "knock feed: {} record(s)", [&](const nw::KnockRecord& record) {
        return std::optional<std::string>(nw::ndjson_encode_line(knock_intake(record, call.peer, feed_now_ms(), log)));
    });
}

// ---- Presence --------------------------------------------------------------------

int local_listener_probe(const std::filesystem::path& endpoint_root, std::string_view endpoint) {
    // The result is a code that presence_word reads: 0 for no registered live address, 1 for a
    // listener that accepted the connection, 2 for an address that gave no proof of one. An
    // address that does not parse is also 2, not 0, since the registry does list something.
    auto address = store::registry_lookup_live_address(endpoint, endpoint_root);
    if (!address) return 0;
    auto parsed = sys::parse_socket_addr(*address);
    // Listeners bind loopback only: any other address in the table is not
    // one, and the probe never reaches off this machine for it.
    if (!parsed || !parsed->is_loopback()) return 2;
    return sys::tcp_connect_probe(*parsed, listener_probe_timeout) ? 1 : 2;
}

// A hosted session outranks the probe: Busy with probe 0 still says busy. Only with no session
// does the probe decide, 0 giving offline, 1 listening and anything else unknown.
std::string_view presence_word(HostedView view, int probe) {
    switch (view) {
        case HostedView::Idle:
            return nw::presence_word(nw::Presence::Listening);
        case HostedView::Busy:
            return nw::presence_word(nw::Presence::Busy);
        case HostedView::None:
            break;
    }
    if (probe == 0) return nw::presence_word(nw::Presence::Offline);
    if (probe == 1) return nw::presence_word(nw::Presence::Listening);
    return nw::presence_word(nw::Presence::Unknown);
}

std::optional<nw::PresenceReply> presence_answer(const nw::PresenceRecord& record, std::string_view peer,
                                                 const std::filesystem::path& endpoint_root,
                                                 std::string_view broker_socket) {
    // A malformed target is refused aloud before it reaches any lookup or path.
    if (auto refused = nw::presence_target_refusal(record)) return nw::presence_reply_new(*refused);
    // An empty asker is passed on as absent, so that the admission check does not take the empty
    // string for an endpoint.
    std::optional<std::string> asker;
    if (!record.asker.empty()) asker = record.asker;
    // Presence is gated by the MSG surface: a peer refused there gets silence, which does not
    // reveal whether the endpoint is up.
    if (policy::access::access_admit_inbound(record.target, peer, "MSG", false, asker, std::nullopt) ==
        policy::access::InboundAdmission::Refused)
        return std::nullopt;

    // Stays None both when the broker cannot be asked and when it hosts no session for the target,
    // so either way the probe decides.
    HostedView view = HostedView::None;
    if (auto sessions = hosted_sessions(broker_socket)) {
        for (const auto& session : *sessions) {
            if (session.endpoint != record.target) continue;
            auto dir = store::endpoint_dir_in(endpoint_root, record.target);
            // Idle has to be shown: if the endpoint's directory does not resolve, the hosted
            // session counts as Busy. The first session with this endpoint settles the view.
            view = dir && store::is_idle_in(*dir) ? HostedView::Idle : HostedView::Busy;
            break;
        }
    }
    const int probe = local_listener_probe(endpoint_root, record.target);
    return nw::PresenceReply{std::string(presence_word(view, probe))};
}

DispatchOutcome presence_feed(StreamCall& call, std::string_view broker_socket) {
    return feed_read<nw::PresenceRecord>(call, "presence feed: {} record(s)", [&](const nw::PresenceRecord& r) {
        return line_of(presence_answer(r, call.peer, call.paths.endpoint_root, broker_socket));
    });
}

// ---- Answer and redeem ---------------------------------------------------------------

DispatchOutcome answer_feed(StreamCall& call, const DispatchHandlers& handlers) {
    // The intake decides whether a receipt is answered; an empty result sends nothing, and the
    // loop goes on to the next one.
    return feed_read<nw::AnswerRecord>(call, "answer feed: {} receipt(s)", [&](const nw::AnswerRecord& record) {
        return line_of(handlers.answer_intake(record, call.peer));
    });
}

DispatchOutcome redeem_feed(StreamCall& call, const DispatchHandlers& handlers,
                            const std::function<void(std::string_view)>& log) {
    // One set of hooks serves the whole stream, while the time is read anew for each record.
    const RedeemHooks hooks{handlers.knock_notice, log};
    return feed_read<nw::RedeemRecord>(call, "redeem feed: {} record(s)", [&](const nw::RedeemRecord& record) {
        return line_of(knock_code_redeem(record, call.peer, feed_now_ms(), hooks));
    });
}

}  // namespace vyn::brain::dispatch
