/*
 * Carries one HTTP request to the node that owns it over a broker stream and hands the reply back
 * in two parts, a head and then a series of body pieces. cross_node_fetch turns each broker
 * message into an OwnerEvent, feeds it to a WebFetch state machine and forwards what comes out.
 * The head goes through HeadSender, which calls its callback at most once. Body pieces go through
 * BodyChannel, a bounded queue under one mutex where a blocking producer meets a reader that asks
 * for one piece at a time by callback.
 */
#include "vyn/web/proxy/web_proxy.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vyn/net/webmsg/owner_stream.hpp"
#include "vyn/net/webmsg/web_fetch.hpp"
#include "vyn/net/webmsg/web_records.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::web {

namespace fs = std::filesystem;
namespace wm = net::webmsg;

namespace {

using Clock = std::chrono::steady_clock;

// The broker's next event for the stream, as the asker's state machines take them.
struct OwnerEvent {
    enum class Kind { Data, End, Refused, TimedOut, ReadFailed, Other } kind = Kind::Other;
    std::string text;
};

// Waits for one broker message up to the deadline. Data and end-of-stream count only when their
// stream id matches the owner's; those of another stream fall through to Other, which the caller
// treats as a clock tick.
OwnerEvent owner_next_event(wm::OwnerStream& owner, Clock::time_point deadline) {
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
    // A sender dropped without a send still reports, with nullopt, so the receiver learns that no
    // head will come.
    if (deliver_) std::exchange(deliver_, nullptr)(std::nullopt);
}

// Emptying deliver_ before the call is what keeps the destructor from reporting nullopt after a
// head has gone out.
void HeadSender::send(ReplyHead head) && {
    if (deliver_) std::exchange(deliver_, nullptr)(std::move(head));
}

// Blocks the producer until there is room, a parked reader or a cancel. It returns false only
// after cancel, which tells the producer to stop.
bool BodyChannel::push(HttpBodyPiece piece) {
    std::unique_lock lock(mu_);
    // A parked reader counts as room: even with a capacity of 0, a piece can pass straight from
    // push to the callback.
    room_.wait(lock, [&] { return gone_ || items_.size() < capacity_ || waiting_; });
    if (gone_) return false;
    if (waiting_) {
        auto deliver = std::exchange(waiting_, nullptr);
        // The lock is released before the callback runs, because the callback may ask for the next
        // piece at once and next() takes the same mutex.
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

// Pieces already queued are kept. A reader parked on an empty queue gets End here; otherwise
// next() gives End once the queue has drained. A second close does nothing.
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

// Answers from the queue first, then with End if closed, and otherwise parks the callback. Only
// one callback can be parked, so a reader must wait for its piece before asking again.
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
    // Parking makes push's wait condition true, so a blocked producer has to be woken here too,
    // not only when a slot is freed.
    room_.notify_all();
}

// Called when the reader is gone. Queued pieces and a parked callback are dropped without being
// called, and a producer blocked in push wakes and gets false.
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
    // The length is read before text is moved into the body below; the other order would measure a
    // moved-from string.
    head.headers = {{"content-type", "text/plain; charset=utf-8"},
                    {"content-length", std::to_string(text.size())}};
    head.body = std::move(text);
    return head;
}

ReplyHead unavailable_reply_head(std::string_view label, std::string_view message) {
    return text_reply_head(502, fmt::format("NODE_UNAVAILABLE: {}: {}\n", label, message));
}

// Swaps the first path segment for the lower-cased, encoded name and keeps the remainder. With
// name "Bar", "/foo/docs/x" becomes "/bar/docs/x" and "/foo" becomes "/bar"; a path of slashes
// alone comes back unchanged.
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

// ---- The fetch --------------------------------------------------------------------

void cross_node_fetch(const std::string& broker_socket, const fs::path& home, const ProxyOrder& order,
                      const ProxyRequest& request, HeadSender head, BodySender body) {
    const wm::Web first{request.path, request.query, request.head, request.range};
    auto owner = wm::open_owner_stream(broker_socket, home, order.node, wm::WebRecord{first});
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
                // The wait can report a timeout while now still reads slightly before the
                // deadline. Passing the later of the two makes the state machine see the deadline
                // as reached instead of looping again.
                out = fetch.on_clock(std::max(now, fetch.deadline()));
                break;
            case OwnerEvent::Kind::ReadFailed:
                out = fetch.on_read_error(event.text, now);
                break;
            case OwnerEvent::Kind::Other:
                out = fetch.on_clock(now);
                break;
        }
        // One output may hold a head, body pieces and an end together, so they are forwarded in
        // that order.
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
        // Before the head is out, a failure can still become a whole error reply with its own
        // status. Afterwards the status is already with the browser, so the failure can only
        // travel as an error piece in the body.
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

}  // namespace vyn::web
