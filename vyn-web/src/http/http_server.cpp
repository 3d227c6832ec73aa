/*
 * Serves HTTP/1.x on a single loop thread with asio coroutines. An accept loop per listening
 * address starts one serve_connection per client, which reads a head, checks it, calls the
 * handler, writes the answer and repeats while the connection may stay open. The handler runs on
 * the loop thread, so it must not block, but it may pass its HttpResponder to another thread. The
 * answer then waits in a shared slot, and a wake is posted to the loop through ServerLife. stop()
 * first closes that way in, then ends the loop and destroys the remaining coroutines with it.
 */
#include "vyn/web/http/http_server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vyn/proto/limits.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/sys/tcp_loopback.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::web {

namespace detail {

// Where a handler's answer waits for its connection.
struct ReplySlot {
    // Guards the response and both flags, because the handler's thread writes them while the loop
    // thread reads.
    std::mutex mu;
    std::optional<HttpResponse> response;
    // Set by the first of respond() and the responder's destructor; the later one sees it and does
    // nothing.
    bool done = false;
    bool dropped = false;        // the responder went without answering
    std::function<void()> wake;  // set by the connection before the handler runs
};

}  // namespace detail

namespace http_server_detail {

using Clock = std::chrono::steady_clock;
// Makes an operation return its error code in a tuple instead of throwing, so a closed socket or
// cancelled timer is an ordinary result.
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// The largest block a file or in-memory body is written in.
constexpr std::size_t http_write_block = 65'536;

// The server's life as other threads see it: they post to its loop only while it runs.
struct ServerLife {
    // Held over both the test of alive and the post, so stop() cannot destroy the loop between the
    // two.
    std::mutex mu;
    bool alive = true;
    // Not owned; start() sets it before the loop thread exists.
    asio::io_context* io = nullptr;

    // After the server has stopped, the function is dropped without a word. asio::post does not
    // run it inside the call, so fn does not execute under the lock.
    void post(std::function<void()> fn) {
        std::lock_guard lock(mu);
        if (alive) asio::post(*io, std::move(fn));
    }
};

// A wait on the loop that something posted later ends. Other threads hold it
// only weakly: a timer must not outlive its loop.
struct LoopEvent {
    // The expiry lies at the end of time, so in practice only a cancel ends the wait.
    explicit LoopEvent(asio::io_context& io) : timer(io, Clock::time_point::max()) {}
    asio::steady_timer timer;
    // Waiters test this flag and not the result of the wait, since cancelling a timer does nothing
    // for a wait that begins later.
    bool fired = false;
    std::optional<HttpBodyPiece> piece;

    // Has to run on the loop, because the timer is not safe to share between threads. If the
    // connection has ended, the weak pointer is empty and nothing happens.
    static void fire(const std::weak_ptr<LoopEvent>& weak,
                     std::optional<HttpBodyPiece> piece = std::nullopt) {
        if (auto event = weak.lock()) {
            event->piece = std::move(piece);
            event->fired = true;
            event->timer.cancel();
        }
    }
};

}  // namespace http_server_detail

// Letting go of a responder without an answer counts as an answer too: the waiting connection
// wakes and sends a 500. A responder that was moved from or has answered holds no slot.
HttpResponder::~HttpResponder() {
    if (!slot_) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(slot_->mu);
        if (slot_->done) return;
        slot_->done = true;
        slot_->dropped = true;
        // Copied under the lock but called after it, so the slot's mutex is not held while wake
        // takes the one in ServerLife.
        wake = slot_->wake;
    }
    if (wake) wake();
}

void HttpResponder::respond(HttpResponse response) && {
    // Taking the slot out leaves the destructor nothing to do, so a normal answer is not reported
    // as dropped as well.
    auto slot = std::move(slot_);
    if (!slot) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(slot->mu);
        if (slot->done) return;
        slot->done = true;
        slot->response = std::move(response);
        wake = slot->wake;
    }
    if (wake) wake();
}

HttpServerConfig::HttpServerConfig()
    : first_byte_wait(proto::limits::http_first_byte_wait),
      head_wait(proto::limits::http_head_wait),
      idle_wait(proto::limits::http_idle_wait),
      write_wait(proto::limits::http_write_wait),
      max_connections(proto::limits::http_connections) {}

struct HttpServer::Impl {
    HttpServerConfig cfg;
    // Declared before the acceptors, which are therefore destroyed first when start() gives up and
    // Impl goes without stop(). The 1 tells asio that one thread runs the loop.
    std::unique_ptr<asio::io_context> io_owned = std::make_unique<asio::io_context>(1);
    // Refers into io_owned and must not be used once stop() has reset that.
    asio::io_context& io = *io_owned;
    // Each accept loop keeps a reference to its acceptor, so the acceptors need addresses that do
    // not move with the vector.
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    std::vector<sys::SocketAddr> bound;
    std::uint16_t port = 0;
    std::shared_ptr<http_server_detail::ServerLife> life = std::make_shared<http_server_detail::ServerLife>();
    std::size_t connections = 0;  // touched on the loop only
    std::thread thread;
    // Makes a second stop() harmless. It has no lock, so calls of stop() must not overlap.
    bool stopped = false;

    asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor);
    asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, sys::SocketAddr peer);
};

namespace http_server_detail {

// ---- Reading and writing with deadlines ------------------------------------------

// Bytes read into `buf`, or none at the end of the stream, an error or the deadline.
asio::awaitable<std::optional<std::size_t>> http_read_some(asio::ip::tcp::socket& socket,
                                                           asio::steady_timer& timer, std::span<char> buf,
                                                           Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    timer.expires_at(deadline);
    // The operator takes whichever finishes first and cancels the other. Index 0 is the read,
    // including a failed one, and index 1 the deadline.
    auto raced = co_await (socket.async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable) ||
                           timer.async_wait(tuple_awaitable));
    if (raced.index() != 0) co_return std::nullopt;
    auto [ec, got] = std::get<0>(raced);
    if (ec || got == 0) co_return std::nullopt;
    co_return got;
}

// Writes every buffer, each write bounded by the wait; false when the peer
// failed or stalled.
asio::awaitable<bool> http_write(asio::ip::tcp::socket& socket, asio::steady_timer& timer,
                                 std::chrono::milliseconds wait, std::string_view a,
                                 std::string_view b = {}) {
    using namespace asio::experimental::awaitable_operators;
    // Set once for the call, so both buffers together must be written within the wait; steady
    // progress does not extend it.
    timer.expires_after(wait);
    // The two views are sent in one gathered write without copying, so the caller's memory must
    // stay in place until the write ends.
    std::array<asio::const_buffer, 2> buffers{asio::buffer(a.data(), a.size()),
                                              asio::buffer(b.data(), b.size())};
    auto raced =
        co_await (asio::async_write(socket, buffers, tuple_awaitable) || timer.async_wait(tuple_awaitable));
    if (raced.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(raced);
    (void)n;
    co_return !ec;
}

bool http_header_passes(const HttpHeader& h) {
    // Guards the answer's own headers: a CR or LF in a value would end the line early and turn the
    // rest into another header. Tabs and bytes from 0x80 up pass.
    return http_is_token(h.name) && std::ranges::none_of(h.value, [](char ch) {
               const auto c = static_cast<unsigned char>(ch);
               return (c < 0x20 && c != '\t') || c == 0x7F;
           });
}

// Whether the Connection header of the request lists `token`.
bool http_connection_lists(const HttpRequestHead& head, std::string_view token) {
    // Goes through repeated Connection headers as well as comma lists, so "keep-alive, Close"
    // contains "close".
    for (const auto& h : head.headers) {
        if (!http_iequal(h.name, "connection")) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (http_iequal(item, token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// A request that announces a body, which this server never reads: its
// connection cannot carry another request.
bool http_announces_body(const HttpRequestHead& head) {
    if (head.header("transfer-encoding")) return true;
    const auto length = head.header("content-length");
    // Compared as text: "00" also counts as a body, which costs no more than the reuse of the
    // connection.
    return length && *length != "0";
}

// A body's framing that two readers could take two ways (RFC 9112 6.3): more
// than one Content-Length, one that is not a plain count, or one beside a
// Transfer-Encoding. Whatever stands behind such a request on the connection
// is not known to be a request of its own, so it is refused and closed.
std::optional<std::string> http_framing_refusal(const HttpRequestHead& head) {
    const std::size_t lengths = head.header_count("content-length");
    // A request with Transfer-Encoding alone passes here; http_announces_body makes the connection
    // close after its answer.
    if (lengths == 0) return std::nullopt;
    if (lengths > 1) return "HTTP_REQUEST_REFUSED: more than one Content-Length header\n";
    if (head.header("transfer-encoding"))
        return "HTTP_REQUEST_REFUSED: Content-Length together with Transfer-Encoding\n";
    const std::string_view value = *head.header("content-length");
    // The empty value needs its own test, since all_of is true for no characters.
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
        return "HTTP_REQUEST_REFUSED: Content-Length is not a count\n";
    return std::nullopt;
}

// The Host header's name without its port; none when it is malformed.
std::optional<std::string_view> http_host_name(std::string_view host) {
    // "localhost:80" gives "localhost" and "[::1]:8080" gives "[::1]" with its brackets, so
    // allowed_hosts must write IPv6 addresses that way. A bare "::1" splits at its first colon,
    // leaves ":1" as the port and is refused. An empty port, as in "a:", is accepted.
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (name.empty()) return std::nullopt;
    return name;
}

HttpResponse http_plain(std::uint16_t status, std::string text) {
    return http_static_response(status, "text/plain; charset=utf-8", std::move(text), false);
}

// The whole value must be a number that fits 64 bits; "12a" counts as no declared length.
std::optional<std::uint64_t> http_declared_length(const HttpResponse& r) {
    const auto value = r.header("content-length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    const auto* end = value->data() + value->size();
    auto [p, ec] = std::from_chars(value->data(), end, n);
    if (ec != std::errc() || p != end || value->empty()) return std::nullopt;
    return n;
}

bool http_status_has_body(std::uint16_t status) {
    // By the HTTP rules 1xx, 204 and 304 answers end with their head, so they get neither a body
    // nor an added length.
    return !(status < 200 || status == 204 || status == 304);
}

// Gives the connection's place back however the coroutine ends, be it by co_return or because the
// loop destroys its frame.
struct ConnectionCount {
    std::size_t& n;
    ~ConnectionCount() { --n; }
};

// Whatever ends the sending of a streamed body tells its producer.
struct StreamCancelAtEnd {
    // Shares ownership, so the stream still exists when the destructor cancels it.
    std::shared_ptr<HttpBodyStream> s;
    ~StreamCancelAtEnd() { s->cancel(); }
};

}  // namespace http_server_detail

asio::awaitable<void> HttpServer::Impl::accept_loop(asio::ip::tcp::acceptor& acceptor) {
    using namespace http_server_detail;
    asio::steady_timer pause(io);
    for (;;) {
        // Waits until a connection is ready and then accepts it through sys, which returns a
        // descriptor that closes itself when a check below skips it.
        auto [ec] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, tuple_awaitable);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        auto fd = sys::tcp_accept(acceptor.native_handle());
        if (!fd) {
            // A connection the peer already dropped is nothing; running out of
            // descriptors must not spin the loop, and the descriptors come back
            // only as connections end, so the loop stops accepting a while.
            if (fd.error() != std::errc::resource_unavailable_try_again &&
                fd.error() != std::errc::connection_aborted) {
                pause.expires_after(sys::out_of_descriptors_or_memory(fd.error()) ? sys::accept_pause
                                                                                  : std::chrono::milliseconds(50));
                (void)co_await pause.async_wait(tuple_awaitable);
            }
            continue;
        }
        if (connections >= cfg.max_connections) continue;  // closed unread
        if (cfg.same_user_only) {
            // A peer whose user cannot be found out is turned away like one of another user.
            auto uid = sys::tcp_peer_uid(fd->get());
            if (!uid || *uid != sys::current_uid()) continue;
        }
        auto peer = sys::tcp_remote_addr(fd->get());
        if (!peer) continue;
        asio::ip::tcp::socket socket(io);
        asio::error_code aec;
        // The descriptor is released only after the socket has taken it. Released earlier, it
        // would leak when assign fails; not released at all, it would be closed twice.
        socket.assign(peer->family == sys::SocketAddr::Family::V4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(),
                      fd->get(), aec);
        if (aec) continue;
        (void)fd->release();
        socket.non_blocking(true, aec);
        asio::co_spawn(io, serve_connection(std::move(socket), *peer), asio::detached);
    }
}

asio::awaitable<void> HttpServer::Impl::serve_connection(asio::ip::tcp::socket socket, sys::SocketAddr peer) {
    using namespace http_server_detail;
    ++connections;
    ConnectionCount count{connections};

    asio::steady_timer timer(io);
    std::string pending;  // bytes read past the last head
    std::array<char, 16'384> buf{};
    bool first = true;
    for (;;) {
        // ---- the head
        HttpHeadReader reader;
        // Bytes that came along with the previous request are parsed before the socket is read
        // again. An unfinished head takes all of them into the reader; a finished one leaves the
        // rest in pending.
        pending.erase(0, reader.feed(pending));
        Clock::time_point deadline = Clock::now() + (first ? cfg.first_byte_wait : cfg.idle_wait);
        bool head_clock = false;
        while (reader.state() == HttpHeadReader::State::NeedMore) {
            // From the first real byte one fixed deadline covers the whole head, so a client
            // sending a byte at a time cannot prolong it. Until then the first-byte or idle wait
            // applies.
            if (reader.started() && !head_clock) {
                deadline = Clock::now() + cfg.head_wait;
                head_clock = true;
            }
            auto got = co_await http_read_some(socket, timer, buf, deadline);
            // A client that leaves or runs out of time gets no answer; the connection simply
            // closes.
            if (!got) co_return;
            const std::string_view chunk(buf.data(), *got);
            const std::size_t used = reader.feed(chunk);
            // Kept for the next round. After a failed head the rest is of no use, because the
            // connection ends with the refusal.
            if (reader.state() == HttpHeadReader::State::Done) pending.append(chunk.substr(used));
        }
        first = false;

        HttpResponse response;
        bool keep = false;
        bool head_only = false;
        int minor = 1;
        if (reader.state() == HttpHeadReader::State::Failed) {
            response =
                http_plain(reader.error().status, "HTTP_REQUEST_REFUSED: " + reader.error().text + "\n");
        } else {
            const HttpRequestHead& head = reader.head();
            minor = head.minor_version;
            head_only = head.method == "HEAD";
            // HTTP/1.0 requests get one answer per connection. An unread body also forces a close,
            // since its bytes would be taken for the next request.
            keep = minor == 1 && !http_connection_lists(head, "close") && !http_announces_body(head);
            std::optional<std::string> refusal = http_framing_refusal(head);
            // An empty list switches the Host check off. Otherwise HTTP/1.1 needs exactly one Host
            // header, while HTTP/1.0 may leave it out.
            if (!refusal && !cfg.allowed_hosts.empty()) {
                const auto host = head.header("host");
                if (head.header_count("host") > 1 || (!host && minor == 1)) {
                    refusal = "HTTP_REQUEST_REFUSED: one Host header is required\n";
                } else if (host) {
                    // Only the name is compared, without regard to its port; a malformed Host
                    // counts as not allowed.
                    const auto name = http_host_name(*host);
                    const bool allowed =
                        name && std::ranges::any_of(cfg.allowed_hosts, [&](const std::string& h) {
                            return http_iequal(h, *name);
                        });
                    if (!allowed)
                        refusal =
                            fmt::format("HOST_REFUSED: this server answers only requests addressed to {}\n",
                                        fmt::join(cfg.allowed_hosts, ", "));
                }
            }
            if (refusal) {
                // The status hangs on the first letters of the text: "HOST_REFUSED" becomes 421
                // and the "HTTP_REQUEST_REFUSED" texts 400. Changing that wording changes the
                // status.
                const std::uint16_t status = refusal->starts_with("HOST") ? 421 : 400;
                response = http_plain(status, std::move(*refusal));
                keep = false;
            } else {
                // ---- the handler's answer
                auto slot = std::make_shared<detail::ReplySlot>();
                auto event = std::make_shared<LoopEvent>(io);
                // Set before the handler runs, as it may answer at once. The lambda shares
                // ServerLife but holds the event weakly, so an answer that comes after the
                // connection or the server has gone does nothing.
                slot->wake = [life = life, weak = std::weak_ptr<LoopEvent>(event)] {
                    life->post([weak] { LoopEvent::fire(weak); });
                };
                try {
                    cfg.handler(HttpRequest{head, peer}, HttpResponder(slot));
                } catch (const std::exception&) {
                    // the responder went with the unwinding: a 500 follows
                }
                // No deadline applies here: the connection waits until the responder answers or is
                // destroyed.
                while (!event->fired)
                    (void)co_await event->timer.async_wait(tuple_awaitable);
                std::lock_guard lock(slot->mu);
                if (slot->dropped || !slot->response) {
                    response = http_plain(500, "HTTP_NO_ANSWER: the handler gave no answer\n");
                    keep = false;
                } else {
                    response = std::move(*slot->response);
                }
            }
        }
        if (!std::ranges::all_of(response.headers, http_header_passes)) {
            // The answer is about to be replaced, so a stream in it must be told now that nobody
            // will read it.
            if (auto* stream = std::get_if<std::shared_ptr<HttpBodyStream>>(&response.body);
                stream && *stream)
                (*stream)->cancel();
            response = http_plain(500, "HTTP_HEADER_INVALID: the answer's headers cannot be sent\n");
            keep = false;
        }

        // ---- the head of the answer
        auto* stream = std::get_if<std::shared_ptr<HttpBodyStream>>(&response.body);
        // A HEAD request or a bodiless status sends the head alone, and a stream that came with it
        // is cancelled unread.
        const bool body_allowed = http_status_has_body(response.status) && !head_only;
        if (stream && *stream && !body_allowed) {
            (*stream)->cancel();
            *stream = nullptr;
        }
        const auto declared = http_declared_length(response);
        bool chunked = false;
        std::string out =
            fmt::format("HTTP/1.1 {} {}\r\n", response.status, http_reason_phrase(response.status));
        for (const auto& h : response.headers)
            out += h.name + ": " + h.value + "\r\n";
        // A HEAD carries the length its GET would: an in-memory body the
        // handler left empty for a HEAD declares its own length, and an empty
        // one (a redirect) is empty for the GET too.
        if (!declared && head_only && http_status_has_body(response.status) &&
            std::holds_alternative<std::string>(response.body))
            out += fmt::format("content-length: {}\r\n", response.text().size());
        // Without a declared length the body's kind decides how the client finds its end. A string
        // or file gets its size, a stream is chunked for HTTP/1.1, and for HTTP/1.0, which has no
        // chunks, the close marks the end.
        if (!declared && !head_only && http_status_has_body(response.status)) {
            if (const auto* bytes = std::get_if<std::string>(&response.body))
                out += fmt::format("content-length: {}\r\n", bytes->size());
            else if (const auto* file = std::get_if<HttpFileBody>(&response.body))
                out += fmt::format("content-length: {}\r\n", file->length);
            else if (minor == 1) {
                chunked = true;
                out += "transfer-encoding: chunked\r\n";
            } else {
                keep = false;  // the end of the connection ends the body
            }
        }
        if (!keep) out += "connection: close\r\n";
        out += "\r\n";

        // ---- the body
        bool whole = true;
        if (!body_allowed) {
            if (!co_await http_write(socket, timer, cfg.write_wait, out)) co_return;
        } else if (auto* bytes = std::get_if<std::string>(&response.body)) {
            std::string_view body = *bytes;
            // The declared length rules what is sent. With 10 declared, a 12-byte body is cut to
            // 10; an 8-byte body goes out as it is and the connection closes, so that the client
            // does not take the next answer for the missing 2 bytes.
            if (declared && *declared < body.size()) body = body.substr(0, *declared);
            if (declared && *declared > body.size()) whole = false;
            if (!co_await http_write(socket, timer, cfg.write_wait, out, body)) co_return;
        } else if (auto* file = std::get_if<HttpFileBody>(&response.body)) {
            std::uint64_t owed = declared ? std::min(*declared, file->length) : file->length;
            if (declared && *declared > file->length) whole = false;
            if (!co_await http_write(socket, timer, cfg.write_wait, out)) co_return;
            std::uint64_t at = file->offset;
            while (owed > 0) {
                // Reads at an explicit offset, on the loop thread, one block at a time, so a large
                // file is not held in memory. With full reads, 150000 bytes go as 65536, 65536 and
                // 18928.
                auto block = sys::read_at(
                    file->fd, at, static_cast<std::size_t>(std::min<std::uint64_t>(owed, http_write_block)));
                if (!block || block->empty()) {
                    whole = false;  // the file shrank or cannot be read: the answer is cut short
                    break;
                }
                // Counts what was really read, so a short read just leads to another round.
                owed -= block->size();
                at += block->size();
                if (!co_await http_write(socket, timer, cfg.write_wait, *block)) co_return;
            }
        } else if (stream && *stream) {
            auto source = *stream;
            // Cancels on every way out of this branch, the normal end included, so cancel() must
            // be harmless on a finished stream.
            StreamCancelAtEnd cancel_at_end{source};
            if (!co_await http_write(socket, timer, cfg.write_wait, out)) co_return;
            std::uint64_t sent = 0;
            for (;;) {
                // Tested before asking for a piece, so the producer is not called again once the
                // promised length has gone out.
                if (declared && sent >= *declared) break;
                // A fresh event per piece: a repeated callback for an earlier piece finds its
                // event gone and cannot fill this one.
                auto event = std::make_shared<LoopEvent>(io);
                source->next([life = life, weak = std::weak_ptr<LoopEvent>(event)](HttpBodyPiece p) {
                    // The producer may call back on any thread; the piece is moved to the loop,
                    // where alone the event is touched.
                    life->post([weak, p = std::move(p)]() mutable { LoopEvent::fire(weak, std::move(p)); });
                });
                while (!event->fired)
                    (void)co_await event->timer.async_wait(tuple_awaitable);
                auto& piece = event->piece;
                // Returning without the final chunk lets the client see that the body was cut off.
                if (!piece || piece->kind == HttpBodyPiece::Kind::Error) co_return;  // a broken body
                if (piece->kind == HttpBodyPiece::Kind::End) {
                    if (declared && sent < *declared) co_return;  // short of what the head promised
                    if (chunked && !co_await http_write(socket, timer, cfg.write_wait, "0\r\n\r\n"))
                        co_return;
                    break;
                }
                std::string_view bytes = piece->bytes;
                // Must be skipped, since a chunk of size zero would tell the client that the body
                // has ended.
                if (bytes.empty()) continue;
                if (declared && bytes.size() > *declared - sent)
                    bytes = bytes.substr(0, static_cast<std::size_t>(*declared - sent));
                sent += bytes.size();
                if (chunked) {
                    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
                    const std::string size_line = fmt::format("{:x}\r\n", bytes.size());
                    if (!co_await http_write(socket, timer, cfg.write_wait, size_line, bytes)) co_return;
                    if (!co_await http_write(socket, timer, cfg.write_wait, "\r\n")) co_return;
                } else if (!co_await http_write(socket, timer, cfg.write_wait, bytes)) {
                    co_return;
                }
            }
            if (!declared && !chunked) keep = false;
        } else {
            if (!co_await http_write(socket, timer, cfg.write_wait, out)) co_return;
        }
        if (!whole || !keep) {
            asio::error_code ec;
            // Ends the sending side first. Closing a socket with unread input can make the system
            // reset the connection, and the client could lose the answer.
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            // Let the client read the answer before the socket goes: drain
            // what it still sends, a short while.
            std::array<char, 4096> drain{};
            // One deadline for the whole drain, so a client that keeps sending holds the
            // connection for half a second at most.
            const auto until = Clock::now() + std::chrono::milliseconds(500);
            while (co_await http_read_some(socket, timer, drain, until)) {
            }
            co_return;
        }
    }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    stop();
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

std::vector<sys::SocketAddr> HttpServer::listening() const {
    // The main address comes first, followed by those extra addresses that could be bound.
    return impl_->bound;
}

void HttpServer::stop() {
    // The loop thread must not call this, directly or by destroying the server in a handler,
    // because a thread cannot join itself.
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    {
        // From here on other threads can no longer post, which has to hold before the loop is
        // destroyed further down.
        std::lock_guard lock(impl_->life->mu);
        impl_->life->alive = false;
    }
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // The connections end with their frames: the loop goes now, not with the server.
    impl_->acceptors.clear();
    // Destroying the loop destroys the suspended coroutines, whose guards still count down
    // connections and cancel streams. Impl must therefore still be alive at this point.
    impl_->io_owned.reset();
}

// Binds, reports the port, queues the accept loops and starts the thread last, so nothing before
// that needs a lock.
std::expected<std::unique_ptr<HttpServer>, HttpStartError> HttpServer::start(HttpServerConfig config) {
    auto impl = std::make_unique<Impl>();
    impl->cfg = std::move(config);
    impl->life->io = &impl->io;

    auto bind_one = [&](const sys::SocketAddr& at) -> std::expected<sys::SocketAddr, std::error_code> {
        auto fd = sys::tcp_listen(at);
        if (!fd) return std::unexpected(fd.error());
        // Asks for the address really bound, because a requested port of 0 lets the system choose
        // one.
        auto local = sys::tcp_local_addr(fd->get());
        if (!local) return std::unexpected(local.error());
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(impl->io);
        asio::error_code ec;
        acceptor->assign(at.family == sys::SocketAddr::Family::V4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(),
                         fd->get(), ec);
        if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
        (void)fd->release();
        impl->acceptors.push_back(std::move(acceptor));
        impl->bound.push_back(*local);
        return *local;
    };
    auto first = bind_one(impl->cfg.listen);
    if (!first) return std::unexpected(HttpStartError{HttpStartError::Step::Bind, first.error()});
    impl->port = first->port;
    for (sys::SocketAddr also : impl->cfg.also_listen) {
        // The extra addresses follow the port the first one got, so a single port number holds for
        // all of them.
        also.port = impl->port;
        (void)bind_one(also);  // the others are extras: one that cannot bind is left out
    }
    // Runs on the caller's thread before anything is accepted; clients that connect meanwhile wait
    // in the system's queue.
    if (impl->cfg.on_bound) impl->cfg.on_bound(impl->port);
    for (auto& acceptor : impl->acceptors)
        asio::co_spawn(impl->io, impl->accept_loop(*acceptor), asio::detached);

    // The object stays at its address when impl is moved into the server, and stop() joins the
    // thread before the object goes.
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] {
            sys::set_thread_name(raw->cfg.thread_name);
            // Returns after io.stop(); until then the waiting accept loops give it work.
            raw->io.run();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(HttpStartError{HttpStartError::Step::Thread, e.code()});
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace vyn::web
