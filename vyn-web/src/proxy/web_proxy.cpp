#include "vyn/web/proxy/web_proxy.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vyn/net/webmsg/web_fetch.hpp"
#include "vyn/net/webmsg/web_records.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::web {

namespace fs = std::filesystem;
namespace wm = net::webmsg;

namespace {

using Clock = std::chrono::steady_clock;

// The broker connection of one forwarded operation: each has its own, so
// their events never mix.
struct OwnerStream {
    wire::BrokerClient client;
    std::uint64_t stream_id = 0;
};

constexpr std::chrono::seconds proxy_broker_deadline{20};

std::expected<OwnerStream, std::string> open_owner_stream(const std::string& broker_socket,
                                                          const fs::path& home, const ProxyOrder& order,
                                                          std::string_view first_line) {
    auto client = wire::broker_connect_with_reader(broker_socket, wire::now_unix_ms(), proxy_broker_deadline,
                                                   /*quiet=*/true);
    if (!client) return std::unexpected("no daemon to proxy through: " + client.error().text());
    const auto address = owner_dial_address(home, order.node);
    auto dialed = wire::broker_net_dial(*client, address);
    if (!dialed) return std::unexpected("dial failed: " + dialed.error().text());
    if (ascii_lower(dialed->remote_id_hex) != ascii_lower(order.node))
        return std::unexpected(wm::web_dialed_other_text(dialed->remote_id_hex));
    auto opened = wire::broker_net_stream_open(*client, dialed->conn_id);
    if (!opened) return std::unexpected("stream open failed: " + opened.error().text());
    // Subscribed before anything is sent, so no answer can arrive unseen.
    if (auto subscribed = wire::broker_net_stream_subscribe(*client, opened->stream_id, 0); !subscribed)
        return std::unexpected("stream subscribe failed: " + subscribed.error().text());
    if (auto sent = wire::broker_net_stream_send(*client, opened->stream_id, first_line, std::nullopt,
                                                 /*finish=*/true);
        !sent)
        return std::unexpected("request send failed: " + sent.error().text());
    return OwnerStream{std::move(*client), opened->stream_id};
}

// The broker's next event for the stream, as the asker's state machines take them.
struct OwnerEvent {
    enum class Kind { Data, End, Refused, TimedOut, ReadFailed, Other } kind = Kind::Other;
    std::string text;
};

OwnerEvent owner_next_event(OwnerStream& owner, Clock::time_point deadline) {
    auto msg = wire::brain_event_loop(owner.client, deadline);
    if (!msg) {
        if (msg.error().kind == wire::IoError::Kind::TimedOut)
            return {OwnerEvent::Kind::TimedOut, msg.error().text()};
        return {OwnerEvent::Kind::ReadFailed, msg.error().text()};
    }
    if (auto* data = std::get_if<wire::StreamDataMsg>(&*msg); data && data->stream_id == owner.stream_id)
        return {OwnerEvent::Kind::Data, std::move(data->bytes)};
    if (auto* eof = std::get_if<wire::NetStreamEof>(&*msg); eof && eof->stream_id == owner.stream_id)
        return {OwnerEvent::Kind::End, {}};
    if (auto* error = std::get_if<wire::ErrorEvent>(&*msg))
        return {OwnerEvent::Kind::Refused, error->message};
    return {};
}

}  // namespace

// ---- The channels ---------------------------------------------------------------

HeadSender::~HeadSender() {
    if (deliver_) std::exchange(deliver_, nullptr)(std::nullopt);
}

void HeadSender::send(ReplyHead head) && {
    if (deliver_) std::exchange(deliver_, nullptr)(std::move(head));
}

bool BodyChannel::push(HttpBodyPiece piece) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return gone_ || items_.size() < capacity_ || waiting_; });
    if (gone_) return false;
    if (waiting_) {
        auto deliver = std::exchange(waiting_, nullptr);
        lock.unlock();
        deliver(std::move(piece));
        return true;
    }
    items_.push_back(std::move(piece));
    return true;
}

bool BodyChannel::send_bytes(std::string bytes) {
    return push(HttpBodyPiece{HttpBodyPiece::Kind::Bytes, std::move(bytes)});
}

bool BodyChannel::send_error(std::string message) {
    return push(HttpBodyPiece{HttpBodyPiece::Kind::Error, std::move(message)});
}

void BodyChannel::close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (waiting_ && items_.empty()) {
        auto deliver = std::exchange(waiting_, nullptr);
        lock.unlock();
        deliver(HttpBodyPiece{HttpBodyPiece::Kind::End, {}});
    }
}

void BodyChannel::next(std::function<void(HttpBodyPiece)> deliver) {
    std::unique_lock lock(mu_);
    if (!items_.empty()) {
        auto piece = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        room_.notify_all();
        deliver(std::move(piece));
        return;
    }
    if (closed_) {
        lock.unlock();
        deliver(HttpBodyPiece{HttpBodyPiece::Kind::End, {}});
        return;
    }
    waiting_ = std::move(deliver);
    lock.unlock();
    room_.notify_all();
}

void BodyChannel::cancel() {
    {
        std::lock_guard lock(mu_);
        gone_ = true;
        items_.clear();
        waiting_ = nullptr;
    }
    room_.notify_all();
}

// ---- Reply heads and paths --------------------------------------------------------

ReplyHead text_reply_head(std::uint16_t status, std::string text) {
    ReplyHead head;
    head.status = status;
    head.headers = {{"content-type", "text/plain; charset=utf-8"},
                    {"content-length", std::to_string(text.size())}};
    head.body = std::move(text);
    return head;
}

ReplyHead unavailable_reply_head(std::string_view label, std::string_view message) {
    return text_reply_head(502, fmt::format("NODE_UNAVAILABLE: {}: {}\n", label, message));
}

std::string node_prefixed_path(std::string_view path, std::string_view name) {
    std::string_view rest = path;
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    if (rest.empty()) return std::string(path);
    const std::string segment = percent_encode_segment(ascii_lower(name));
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/" + segment;
    return "/" + segment + "/" + std::string(rest.substr(slash + 1));
}

nlohmann::ordered_json owner_dial_address(const fs::path& home, std::string_view node) {
    const auto addrs = store::peer_addr_store_read(store::peer_addrs_path_in(home));
    if (auto remembered = store::peer_addrs_lookup(addrs, node)) return *remembered;
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    for (const auto& member : roster.members) {
        if (member.pubkey_hex != node || !member.address) continue;
        const nlohmann::ordered_json address(*member.address);
        if (store::peer_addr_json_id(address) == std::string(node)) return address;
    }
    return nlohmann::ordered_json{{"id", std::string(node)}};
}

// ---- The fetch --------------------------------------------------------------------

void cross_node_fetch(const std::string& broker_socket, const fs::path& home, const ProxyOrder& order,
                      const ProxyRequest& request, HeadSender head, BodySender body) {
    const wm::Web first{request.path, request.query, request.head, request.range};
    auto owner =
        open_owner_stream(broker_socket, home, order, net::wire::ndjson_encode_line(wm::WebRecord{first}));
    if (!owner) {
        std::move(head).send(unavailable_reply_head(order.label, owner.error()));
        return;
    }
    wm::WebFetch fetch(Clock::now());
    bool head_sent = false;
    for (;;) {
        const OwnerEvent event = owner_next_event(*owner, fetch.deadline());
        const auto now = Clock::now();
        wm::WebFetchOutput out;
        switch (event.kind) {
            case OwnerEvent::Kind::Data:
                out = fetch.on_data(event.text, now);
                break;
            case OwnerEvent::Kind::End:
                out = fetch.on_end(now);
                break;
            case OwnerEvent::Kind::Refused:
                out = fetch.on_refused(event.text, now);
                break;
            case OwnerEvent::Kind::TimedOut:
                out = fetch.on_clock(std::max(now, fetch.deadline()));
                break;
            case OwnerEvent::Kind::ReadFailed:
                out = fetch.on_read_error(event.text, now);
                break;
            case OwnerEvent::Kind::Other:
                out = fetch.on_clock(now);
                break;
        }
        if (out.head) {
            head_sent = true;
            ReplyHead reply{out.head->status, {}, std::nullopt};
            for (auto& h : out.head->headers)
                reply.headers.push_back(HttpHeader{std::move(h.name), std::move(h.value)});
            std::move(head).send(std::move(reply));
        }
        for (auto& piece : out.body)
            if (!body.send_bytes(std::move(piece))) return;  // the browser went away
        if (!out.end) continue;
        if (out.end->kind == wm::WebFetchEnd::Kind::Complete) return;  // the body ends as the sender goes
        if (!head_sent) {
            const auto page = wm::web_fetch_page(*out.end, order.label);
            std::move(head).send(page ? text_reply_head(page->status, page->body)
                                      : unavailable_reply_head(order.label, out.end->text));
        } else {
            (void)body.send_error(out.end->text);
        }
        return;
    }
}

// ---- Serve-for ----------------------------------------------------------------------

ServeForResult request_serve_for(const std::string& broker_socket, const fs::path& home,
                                 const ProxyOrder& order, std::string_view path, std::string_view audience,
                                 std::uint64_t ttl_ms, const std::optional<std::string>& origin) {
    using Kind = ServeForResult::Kind;
    const wm::ServeFor first{std::string(path), std::string(audience), ttl_ms, origin};
    auto owner =
        open_owner_stream(broker_socket, home, order, net::wire::ndjson_encode_line(wm::WebRecord{first}));
    if (!owner) return ServeForResult{Kind::Failed, std::nullopt, owner.error(), false};
    // Counted once: the whole exchange must finish within the deadline.
    wm::ServeForAsk ask(Clock::now());
    for (;;) {
        const OwnerEvent event = owner_next_event(*owner, ask.deadline());
        const auto now = Clock::now();
        switch (event.kind) {
            case OwnerEvent::Kind::Data:
                if (const auto& result = ask.on_data(event.text, now); result) {
                    if (result->kind != Kind::Unanswered) return *result;
                    return ServeForResult{Kind::Failed, std::nullopt, "the owner did not answer: timed out",
                                          false};
                }
                break;
            case OwnerEvent::Kind::TimedOut:
            case OwnerEvent::Kind::ReadFailed:
                return ServeForResult{Kind::Failed, std::nullopt, "the owner did not answer: " + event.text,
                                      false};
            case OwnerEvent::Kind::End:
            case OwnerEvent::Kind::Refused:
            case OwnerEvent::Kind::Other:
                if (now >= ask.deadline())
                    return ServeForResult{Kind::Failed, std::nullopt, "the owner did not answer: timed out",
                                          false};
                break;
        }
    }
}

}  // namespace vyn::web
