// The network's requests on the broker socket: each decodes its payload first,
// then needs the attached network host, then runs its operation there. The
// repeatable ones (a dial, an open, a send carrying an op id) run once per
// (minter, op id) through the effect journal; the host remembers what an
// applied dial or open produced, for as long as this process lives.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_hosts.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::broker {

namespace {

constexpr std::string_view net_off_long = "net disabled: this broker was bound without a network host";
constexpr std::string_view net_off = "net disabled";

std::string host_lacks(std::string_view what) {
    return fmt::format("{} not available: the network host does not serve it", what);
}

using NetResult = std::expected<void, std::string>;

NetResult broker_handle_net_streams(BrokerState& broker, BrokerRequest& request) {
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    send_envelope(*request.conn, envelope_of<kind::NetStreamsReply>(NetStreamsReply{host->streams_list()}));
    return {};
}

// The dispatcher's wake: its broker connection's thread waits here for the
// next inbound stream event, at most the named bound. It waits in looks, so
// that a brain that went, a request behind this one still in the socket, or
// the broker's stop ends the wait within one look rather than holding the
// thread for the whole bound; a look that saw nothing answers nothing, and
// the asker sleeps on. A count other than the asker's, lower too (a host that
// started afresh), is news.
NetResult broker_handle_net_streams_wait(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetStreamsWait>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    using std::chrono::milliseconds;
    constexpr milliseconds look = proto::limits::net_streams_wait_look;
    const auto bound = static_cast<std::uint64_t>(proto::limits::net_streams_wait.count());
    const auto until = std::chrono::steady_clock::now() + milliseconds(std::min(req->wait_ms, bound));
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now());
        auto reply = host->streams_wait(req->after, std::clamp(left, milliseconds(0), look));
        if (reply.activity != req->after || left <= look || broker.accept_stop.load() ||
            request.conn->input_pending()) {
            send_envelope(*request.conn, envelope_of<kind::NetStreamsReply>(std::move(reply)));
            return {};
        }
    }
}

// A message send's one request, past its dial: the stream opened on the
// connection with the bytes written and this side finished, the answer, and
// then the subscription, so that no reply of the peer's reaches the asker
// before the answer that names its stream. The answer goes once the bytes are
// queued: the peer's reply is the receipt, and the subscription is in place
// before it can come.
NetResult dial_then_send(BrokerState& broker, BrokerRequest& request, NetHost& host, NetDialed answer,
                         std::string_view bytes, const std::function<std::expected<NetConnRow, std::string>()>& afresh) {
    auto sent = host.stream_open_send(answer.conn_id, bytes);
    // A reused connection can have died since it was last heard (the peer
    // moved, or its NAT forgot us) and refuse the open: nothing went out on
    // it, so the message goes once more on a connection dialled afresh.
    if (!sent && afresh) {
        if (auto again = afresh()) {
            answer.conn_id = again->conn_id;
            answer.remote_id_hex = again->node_hex;
            sent = host.stream_open_send(answer.conn_id, bytes);
        }
    }
    // Looked up once the bytes are on their way: the answer names it, the
    // bytes need nothing of it.
    answer.remote_addr = host.conn_remote_addr(answer.conn_id);
    if (!sent) {
        answer.stream_error = sent.error();
        send_envelope(*request.conn, envelope_of<kind::NetDialed>(answer));
        return {};
    }
    answer.stream_id = sent->stream_id;
    if (sent->send_error) {
        answer.stream_error = std::move(sent->send_error);
        send_envelope(*request.conn, envelope_of<kind::NetDialed>(answer));
        return {};
    }
    send_envelope(*request.conn, envelope_of<kind::NetDialed>(answer));
    // A refusal here comes as the broker's "error" after the answer: the
    // asker's wait for the reply ends on it.
    if (auto attached = host.stream_subscribe(sent->stream_id, request.conn, 0); !attached) return attached;
    broker.scopes.subscribe_stream(request.conn->id(), sent->stream_id);
    return {};
}

NetResult broker_handle_net_dial(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetDial>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off_long));
    auto addr = proto::endpoint_addr_from_json(req->addr);
    if (!addr) return std::unexpected(fmt::format("bad net-dial addr: {}", addr.error().text()));
    if (!req->op_id) {
        std::optional<std::string> bytes;
        if (req->send_b64) {
            auto decoded = proto::b64_decode(*req->send_b64);
            if (!decoded) return std::unexpected(fmt::format("bad net-dial send_b64: {}", decoded.error().text()));
            bytes = std::move(*decoded);
        }
        // The asker's bound, when it gives one (never past the host's).
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::chrono::milliseconds> within;
        if (req->within_ms) within = std::chrono::milliseconds(*req->within_ms);
        auto dialed = host->dial_by(*addr, req->reuse, within);
        if (!dialed) return std::unexpected(dialed.error());
        NetDialed answer{dialed->conn_id, dialed->node_hex, std::nullopt, true, nullptr};
        if (bytes) {
            std::function<std::expected<NetConnRow, std::string>()> afresh;
            // What is left of the asker's bound: the two dials share it.
            if (dialed->reused)
                afresh = [&]() -> std::expected<NetConnRow, std::string> {
                    auto left = within;
                    if (left) {
                        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started);
                        if (spent >= *left) return std::unexpected(std::string("no time left to dial afresh"));
                        left = *left - spent;
                    }
                    return host->dial_by(*addr, false, left);
                };
            return dial_then_send(broker, request, *host, std::move(answer), *bytes, afresh);
        }
        answer.remote_addr = host->conn_remote_addr(dialed->conn_id);
        send_envelope(*request.conn, envelope_of<kind::NetDialed>(answer));
        return {};
    }
    const auto op_id = *req->op_id;
    const auto minter = req->minter.value_or(Minter::Legacy);
    auto already = broker.journal->run_once(EffectKey{0, minter, op_id}, EffectKind::NetDial, [&]() -> NetResult {
        auto dialed = host->dial(*addr);
        if (!dialed) return std::unexpected(dialed.error());
        host->memo_put(NetMemo::Dial, minter, op_id, dialed->conn_id);
        return {};
    });
    if (!already) return std::unexpected(fmt::format("net-dial failed: {}", already.error()));
    auto conn_id = host->memo_get(NetMemo::Dial, minter, op_id);
    if (!conn_id) return std::unexpected(std::string(net_dial_replay_error));
    auto node = host->conn_lookup(*conn_id);
    if (!node) return std::unexpected(std::string("dialed connection missing from the conn table"));
    send_envelope(*request.conn, envelope_of<kind::NetDialed>(NetDialed{*conn_id, *node, op_id, !*already,
                                                                         host->conn_remote_addr(*conn_id)}));
    return {};
}

NetResult broker_handle_net_dial_loopback(BrokerState& broker, BrokerRequest& request) {
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off_long));
    auto row = host->dial_loopback();
    if (!row) return std::unexpected(row.error());
    send_envelope(*request.conn,
                  envelope_of<kind::NetDialed>(NetDialed{row->conn_id, row->node_hex, std::nullopt, true, nullptr}));
    return {};
}

NetResult broker_handle_net_dial_submit(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetDialSubmit>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off_long));
    auto addr = proto::endpoint_addr_from_json(req->addr);
    if (!addr) {
        // The node key is read with the record: a key that is not one is the id's failure.
        const bool bad_id = addr.error().kind == proto::EndpointAddrError::Kind::BadId;
        return std::unexpected(
            fmt::format("bad net-dial-submit addr{}: {}", bad_id ? " id" : "", addr.error().text()));
    }
    // A submit without `reuse` stays a new connection: a revocation is pushed
    // to a peer already connected through the roster exchange of a new one.
    if (req->reuse)
        host->dial_submit_joining(*addr, proto::public_key_hex(addr->id));
    else
        host->dial_submit(*addr, proto::public_key_hex(addr->id));
    send_envelope(*request.conn, envelope_new(std::string(kind::NetDialSubmitted::word)));
    return {};
}

NetResult broker_handle_net_stream_open(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetStreamOpen>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    const bool conn_bound = req->lifetime == StreamLifetime::ConnectionBound;
    NetStreamOpened opened{0, req->conn_id, req->op_id, true};
    if (!req->op_id) {
        auto stream = host->stream_open(req->conn_id, conn_bound);
        if (!stream) return std::unexpected(stream.error());
        opened.stream_id = *stream;
    } else {
        const auto op_id = *req->op_id;
        const auto minter = req->minter.value_or(Minter::Legacy);
        auto already =
            broker.journal->run_once(EffectKey{0, minter, op_id}, EffectKind::NetSend, [&]() -> NetResult {
                auto stream = host->stream_open(req->conn_id, conn_bound);
                if (!stream) return std::unexpected(stream.error());
                host->memo_put(NetMemo::Open, minter, op_id, *stream);
                return {};
            });
        if (!already) return std::unexpected(fmt::format("net-stream-open failed: {}", already.error()));
        auto stream = host->memo_get(NetMemo::Open, minter, op_id);
        if (!stream) return std::unexpected(std::string(stream_open_replay_error));
        opened.stream_id = *stream;
        opened.applied_now = !*already;
    }
    // Bound before the answer, so that the opener's end always retires it.
    if (conn_bound) broker.scopes.bind_stream(request.conn->id(), opened.stream_id);
    send_envelope(*request.conn, envelope_of<kind::NetStreamOpened>(opened));
    return {};
}

NetResult broker_handle_net_stream_send(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetStreamSend>(request);
    if (!req) return std::unexpected(req.error());
    auto bytes = proto::b64_decode(req->data_b64);
    if (!bytes) return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error().text()));
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    if (!req->op_id) return host->stream_send(req->stream_id, *bytes, req->finish);
    const auto minter = req->minter.value_or(Minter::Legacy);
    auto already = broker.journal->run_once(EffectKey{0, minter, *req->op_id}, EffectKind::NetSend,
                                            [&] { return host->stream_send(req->stream_id, *bytes, req->finish); });
    if (!already) return std::unexpected(fmt::format("net-stream-send failed: {}", already.error()));
    send_envelope(*request.conn, envelope_of<kind::NetSent>(NetSent{req->stream_id, *req->op_id, !*already}));
    return {};
}

NetResult broker_handle_net_stream_retire(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetStreamRetire>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    const bool removed = host->stream_retire(req->stream_id, req->terminal);
    if (req->terminal) broker.scopes.unbind_stream(request.conn->id(), req->stream_id);
    send_envelope(*request.conn, envelope_of<kind::NetStreamRetired>(NetStreamRetired{req->stream_id, removed}));
    return {};
}

NetResult broker_handle_net_stream_opener(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetStreamOpener>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    auto opener = host->stream_opener(req->stream_id);
    if (opener.state == NetOpener::State::Unavailable)
        return std::unexpected(fmt::format("no such stream {}", req->stream_id));
    NetStreamOpenerReply reply{req->stream_id, std::nullopt};
    if (opener.state == NetOpener::State::Ready) reply.opener_b64 = proto::b64_encode(opener.bytes);
    send_envelope(*request.conn, envelope_of<kind::NetStreamOpenerReply>(reply));
    return {};
}

NetResult broker_handle_net_stream_acked(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetStreamAcked>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    const NetStreamAckedReply reply{req->stream_id, host->stream_end_acknowledged(req->stream_id)};
    send_envelope(*request.conn, envelope_of<kind::NetStreamAckedReply>(reply));
    return {};
}

NetResult broker_handle_net_stream_subscribe(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetStreamSubscribe>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    // A refusal (a prior subscriber still draining) records nothing.
    if (auto attached = host->stream_subscribe(req->stream_id, request.conn, req->from_seq); !attached)
        return attached;
    broker.scopes.subscribe_stream(request.conn->id(), req->stream_id);
    return {};
}

NetResult broker_handle_net_stream_unsubscribe(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetStreamUnsubscribe>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    const bool removed = host->stream_unsubscribe(req->stream_id, request.conn);
    if (removed) broker.scopes.unsubscribe_stream(request.conn->id(), req->stream_id);
    send_envelope(*request.conn,
                  envelope_of<kind::NetStreamUnsubscribed>(NetStreamUnsubscribed{req->stream_id, removed}));
    return {};
}

NetResult broker_handle_net_presence_subscribe(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::NetPresenceSubscribe>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(net_off));
    // A refusal (a prior subscriber still draining) is the caller's error and
    // marks nothing: its start fails and is retried, never left without presence.
    if (auto attached = host->presence_subscribe(request.conn, req->from_seq); !attached) return attached;
    broker.scopes.presence_subscribed(request.conn->id());
    return {};
}

template <RequestKind K>
void register_net(BrokerServer& server, BrokerState& broker, NetResult (*handler)(BrokerState&, BrokerRequest&)) {
    server.set_handler<K>([&broker, handler](BrokerRequest& request) { return handler(broker, request); });
}

}  // namespace

std::expected<NetConnRow, std::string> NetHost::dial(const proto::EndpointAddr&) {
    return std::unexpected(host_lacks("net-dial"));
}
void NetHost::dial_submit(const proto::EndpointAddr&, std::string) {}
std::expected<NetConnRow, std::string> NetHost::dial_loopback() {
    return std::unexpected(host_lacks("net-dial-loopback"));
}
std::optional<std::string> NetHost::conn_lookup(std::uint64_t) const {
    return std::nullopt;
}
proto::Json NetHost::conn_remote_addr(std::uint64_t) const {
    return nullptr;
}
std::optional<std::uint64_t> NetHost::memo_get(NetMemo, Minter, std::uint64_t) const {
    return std::nullopt;
}
void NetHost::memo_put(NetMemo, Minter, std::uint64_t, std::uint64_t) {}
wire::NetStreamsReply NetHost::streams_wait(std::uint64_t, std::chrono::milliseconds wait) const {
    std::this_thread::sleep_for(wait);
    return {streams_list(), 0};
}
std::expected<std::uint64_t, std::string> NetHost::stream_open(std::uint64_t, bool) {
    return std::unexpected(host_lacks("net-stream-open"));
}
std::expected<NetHost::OpenedSent, std::string> NetHost::stream_open_send(std::uint64_t conn_id,
                                                                          std::string_view bytes) {
    auto stream = stream_open(conn_id, false);
    if (!stream) return std::unexpected(stream.error());
    OpenedSent out{*stream, std::nullopt};
    if (auto sent = stream_send(*stream, bytes, true); !sent) out.send_error = sent.error();
    return out;
}
NetOpener NetHost::stream_opener(std::uint64_t) const {
    return {};
}
std::expected<void, std::string> NetHost::stream_subscribe(std::uint64_t, std::shared_ptr<BrokerConn>,
                                                           std::uint64_t) {
    return std::unexpected(host_lacks("net-stream-subscribe"));
}
bool NetHost::stream_unsubscribe(std::uint64_t, std::shared_ptr<BrokerConn>) {
    return false;
}
std::expected<void, std::string> NetHost::presence_subscribe(std::shared_ptr<BrokerConn>, std::uint64_t) {
    return std::unexpected(host_lacks("net-presence-subscribe"));
}

void net_register_handlers(BrokerServer& server, BrokerState& broker) {
    register_net<kind::NetStreams>(server, broker, broker_handle_net_streams);
    register_net<kind::NetStreamsWait>(server, broker, broker_handle_net_streams_wait);
    register_net<kind::NetDial>(server, broker, broker_handle_net_dial);
    register_net<kind::NetDialLoopback>(server, broker, broker_handle_net_dial_loopback);
    register_net<kind::NetDialSubmit>(server, broker, broker_handle_net_dial_submit);
    register_net<kind::NetStreamOpen>(server, broker, broker_handle_net_stream_open);
    register_net<kind::NetStreamSend>(server, broker, broker_handle_net_stream_send);
    register_net<kind::NetStreamRetire>(server, broker, broker_handle_net_stream_retire);
    register_net<kind::NetStreamOpener>(server, broker, broker_handle_net_stream_opener);
    register_net<kind::NetStreamAcked>(server, broker, broker_handle_net_stream_acked);
    register_net<kind::NetStreamSubscribe>(server, broker, broker_handle_net_stream_subscribe);
    register_net<kind::NetStreamUnsubscribe>(server, broker, broker_handle_net_stream_unsubscribe);
    register_net<kind::NetPresenceSubscribe>(server, broker, broker_handle_net_presence_subscribe);
}

}  // namespace vyn::broker
