#include <fmt/format.h>

#include "vyn/brain/dispatch/classify.hpp"
#include "vyn/brain/dispatch/dispatch.hpp"
#include "vyn/brain/dispatch/message_turns.hpp"
#include "vyn/brain/dispatch/feeds.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::brain::dispatch {

namespace {

// The opener: JSON, none for a line that is not JSON, or the error text.
using OpenerRead = std::expected<std::optional<proto::Json>, std::string>;

std::optional<proto::Json> opener_of_bytes(std::string_view bytes) {
    return opener_parse(bytes);
}

// By subscription: for a broker that does not know "net-stream-opener", up to
// the opener's bound, and for a stream whose first line the broker has not
// pinned (not whole yet, or longer than an opener: a cross-node message
// carries its whole body in it), up to the bound of one peer line.
OpenerRead read_opener_subscribed(std::string_view socket, std::uint64_t stream_id, std::uint64_t from_seq,
                                  std::size_t bound = proto::limits::stream_opener_bytes) {
    auto client = connect_broker_patiently(socket);
    if (!client) return std::unexpected(client.error());
    if (auto sent = wire::broker_net_stream_subscribe(*client, stream_id, from_seq); !sent)
        return std::unexpected(sent.error().text());
    std::string buffer;
    for (;;) {
        auto msg = wire::brain_event_loop(*client, wire::broker_deadline_instant(*client));
        if (!msg) return std::unexpected(msg.error().text());
        if (auto* data = std::get_if<wire::StreamDataMsg>(&*msg); data && data->stream_id == stream_id) {
            buffer.append(data->bytes);
            if (auto lf = buffer.find('\n'); lf != std::string::npos)
                return opener_of_bytes(std::string_view(buffer).substr(0, lf));
            if (buffer.size() > bound) return std::optional<proto::Json>();  // no line this long is an opener
        } else if (auto* eof = std::get_if<wire::NetStreamEof>(&*msg); eof && eof->stream_id == stream_id) {
            return opener_of_bytes(buffer);
        } else if (auto* error = std::get_if<wire::ErrorEvent>(&*msg)) {
            return std::unexpected(error->message);
        }
    }
}

// `line` gets the opener's bytes when the broker had pinned them.
OpenerRead read_opener(std::string_view socket, wire::BrokerClient& client, std::uint64_t stream_id,
                       std::uint64_t from_seq, std::optional<std::string>& line) {
    line.reset();
    auto opener = wire::broker_net_stream_opener(client, stream_id);
    if (!opener) {
        auto text = opener.error().text();
        if (text.find("unknown command kind") != std::string::npos)
            return read_opener_subscribed(socket, stream_id, from_seq);
        return std::unexpected(std::move(text));
    }
    if (!*opener) return read_opener_subscribed(socket, stream_id, from_seq, proto::limits::peer_line_bytes);
    line = std::move(**opener);
    return opener_of_bytes(*line);
}

bool take_once(std::atomic<bool>& valve) {
    return valve.exchange(false);
}

bool take_countdown(std::atomic<std::uint64_t>& valve) {
    auto left = valve.load();
    while (left > 0)
        if (valve.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

DispatchOutcome hand_off(const DispatchEnv& env, StreamKind kind, StreamCall& call) {
    const DispatchHandlers& handlers = *env.handlers;
    switch (kind) {
        case StreamKind::WanMsg:
            if (handlers.wan_receive) return message_feed(call, handlers);
            break;
        case StreamKind::Fork:
            if (handlers.fork_endpoint) return fork_feed(call, handlers);
            break;
        case StreamKind::Answer:
            if (handlers.answer_intake) return answer_feed(call, handlers);
            break;
        case StreamKind::Knock:
            return knock_feed(call, env.log);
        case StreamKind::Presence:
            return presence_feed(call, env.broker_socket);
        case StreamKind::Redeem:
            return redeem_feed(call, handlers, env.log);
        case StreamKind::Unknown:
            return DispatchOutcome::unknown();
        default:
            if (auto it = handlers.served.find(kind); it != handlers.served.end() && it->second)
                return it->second(call);
            break;
    }
    return DispatchOutcome::failed(not_served_text(kind));
}

// The kinds whose whole serving is one feed of records and answers on the
// connection handed in, binding nothing to it.
bool served_on_kept(StreamKind kind) {
    switch (kind) {
        case StreamKind::WanMsg:
        case StreamKind::Fork:
        case StreamKind::Answer:
        case StreamKind::Knock:
        case StreamKind::Presence:
        case StreamKind::Redeem:
            return true;
        default:
            return false;
    }
}

}  // namespace

WorkerReport dispatch_worker(const DispatchEnv& env, DispatchValves& valves, std::optional<wire::BrokerClient>& link,
                             std::uint64_t stream_id, std::string_view peer, std::uint64_t floor_seq, bool finished,
                             const std::function<void()>& attach_serving, MessageTurns* turns,
                             const std::optional<std::string>& opener_b64) {
    WorkerReport report;
    if (take_once(valves.transient_once)) {
        report.outcome = DispatchOutcome::failed("injected transient worker-start failure (test valve)");
        return report;
    }
    if (take_once(valves.seat_blocked_once)) {
        report.outcome = DispatchOutcome::failed("injected subscriber busy failure (test valve)");
        return report;
    }

    auto connect = [&]() -> bool {
        auto kept = connect_broker_kept(env.broker_socket);
        if (!kept) {
            report.outcome = DispatchOutcome::failed(kept.error());
            return false;
        }
        link.emplace(std::move(*kept));
        return true;
    };
    const bool reused = link.has_value();
    if (!reused && !connect()) return report;
    std::optional<std::string> line;
    OpenerRead opener = std::optional<proto::Json>();
    // The listing carried the first line: no request for it. A kept
    // connection the broker has let go of then fails at the feed's first
    // request, and the stream is served again later.
    std::optional<std::string> listed;
    if (opener_b64)
        if (auto bytes = proto::b64_decode(*opener_b64)) listed = std::move(*bytes);
    if (listed) {
        line = std::move(*listed);
        opener = opener_of_bytes(*line);
    } else {
        opener = read_opener(env.broker_socket, *link, stream_id, floor_seq, line);
        // A kept connection the broker has let go of (it restarted) fails its
        // first request: the stream is read again on a new one, not retried later.
        if (!opener && reused && opener.error().find("no such stream") == std::string::npos) {
            link.reset();
            if (!connect()) return report;
            opener = read_opener(env.broker_socket, *link, stream_id, floor_seq, line);
        }
    }
    if (!opener) {
        const bool gone = opener.error().find("no such stream") != std::string::npos;
        // The broker's answer for a stream it dropped leaves the connection as it was.
        if (!gone) link.reset();
        report.outcome = gone ? DispatchOutcome::served("terminal pre-serve: row already gone")
                              : DispatchOutcome::failed(opener.error());
        return report;
    }
    if (!*opener) {
        report.outcome = DispatchOutcome::unknown();
        return report;
    }
    const proto::Json& first = **opener;
    const StreamKind kind = classify_opener(first);
    report.kind = kind;
    report.endpoint = opener_endpoint(kind, first);
    if (turns) {
        if (kind == StreamKind::WanMsg)
            turns->message(peer, stream_id, report.endpoint.value_or(""));
        else
            turns->not_a_message(peer, stream_id);
    }

    if (kind == StreamKind::Registry && take_countdown(valves.registry_seat_blocked)) {
        report.outcome = DispatchOutcome::failed("injected subscriber busy failure (registry test valve)");
        return report;
    }
    if (finished && kind == StreamKind::Attach) {
        report.outcome = DispatchOutcome::served("finished attach: terminal, retired unserved");
        return report;
    }
    // A feed reads its records and answers on the kept connection. The other
    // kinds' servers may bind streams to the connection they are handed, which
    // then ends with them: they get one of their own.
    std::optional<wire::BrokerClient> own;
    if (!served_on_kept(kind)) {
        auto client = connect_broker_patiently(env.broker_socket);
        if (!client) {
            report.outcome = DispatchOutcome::failed(client.error());
            return report;
        }
        own.emplace(std::move(*client));
    }
    wire::BrokerClient& client = own ? *own : *link;
    StreamCall call{client, stream_id, std::string(peer), floor_seq, finished, first, env.paths};
    if (line) call.first_line = *line;
    if (kind == StreamKind::Attach && attach_serving) attach_serving();
    report.outcome = hand_off(env, kind, call);
    if (report.outcome.kind == DispatchOutcome::Kind::Served && kind == StreamKind::Attach)
        (void)wire::broker_net_stream_retire(client, stream_id);
    auto unsubscribed = wire::broker_net_stream_unsubscribe(client, stream_id);
    // What a failed feed left unread on the kept connection would meet the
    // next stream's feed: the next stream gets a fresh connection.
    if (!own && (report.outcome.kind == DispatchOutcome::Kind::Failed || !unsubscribed)) link.reset();
    return report;
}

WorkerReport dispatch_worker(const DispatchEnv& env, DispatchValves& valves, std::uint64_t stream_id,
                             std::string_view peer, std::uint64_t floor_seq, bool finished,
                             const std::function<void()>& attach_serving, MessageTurns* turns,
                             const std::optional<std::string>& opener_b64) {
    std::optional<wire::BrokerClient> link;
    return dispatch_worker(env, valves, link, stream_id, peer, floor_seq, finished, attach_serving, turns,
                           opener_b64);
}

}  // namespace vyn::brain::dispatch
