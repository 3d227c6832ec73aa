// The HTTP server core over real loopback sockets: refused heads and their
// answers (ambiguous body framing among them), the framing it adds (and only that), HEAD, kept and closed
// connections, streamed bodies that end early, the Host check, its waits and
// its connection bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vyn/sys/file.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/web/http_client.hpp"
#include "vyn/web/http/http_server.hpp"

namespace vyn::web::http_server_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::web::get_request;
using testing::web::parse_answer;
using testing::web::raw_request;
using testing::web::RawHttp;

// A stream fed by the test, from its own thread.
class FedStream : public HttpBodyStream {
  public:
    // Delivers a queued piece at once on the calling thread, or keeps the callback until push has
    // something. The lock is released before deliver runs, because the callback may ask for the
    // next piece and would then lock the same mutex again.
    void next(std::function<void(HttpBodyPiece)> deliver) override {
        std::unique_lock lock(mu_);
        if (!pieces_.empty()) {
            auto piece = std::move(pieces_.front());
            pieces_.pop_front();
            lock.unlock();
            deliver(std::move(piece));
            return;
        }
        waiting_ = std::move(deliver);
    }
    // Only notes the request, for the tests to read; queued pieces and a waiting callback stay as
    // they are.
    void cancel() override {
        std::lock_guard lock(mu_);
        cancelled_ = true;
    }
    // The other half of next: a waiting callback gets the piece directly, on the pushing thread,
    // and otherwise the piece is queued.
    void push(HttpBodyPiece piece) {
        std::unique_lock lock(mu_);
        if (waiting_) {
            auto deliver = std::move(waiting_);
            // A moved-from std::function has an unspecified state, so it is cleared by hand;
            // otherwise the next push might take it for a callback still waiting.
            waiting_ = nullptr;
            lock.unlock();
            deliver(std::move(piece));
            return;
        }
        pieces_.push_back(std::move(piece));
    }
    bool cancelled() {
        std::lock_guard lock(mu_);
        return cancelled_;
    }

  private:
    std::mutex mu_;
    std::deque<HttpBodyPiece> pieces_;
    // Never set while pieces_ holds something: next stores a callback only when the queue is
    // empty, and push queues only when no callback waits. That keeps the pieces in order.
    std::function<void(HttpBodyPiece)> waiting_;
    bool cancelled_ = false;
};

HttpBodyPiece bytes_piece(std::string b) {
    return HttpBodyPiece{HttpBodyPiece::Kind::Bytes, std::move(b)};
}

struct Served {
    std::unique_ptr<HttpServer> server;
    std::uint16_t port() const { return server->port(); }
};

// Answers by path: "/text" 200 with a body and no framing of its own; "/head"
// with a content-length the HEAD keeps; "/stream" a FedStream; "/late" from
// another thread; "/drop" drops the responder; "/file" a file span.
struct Handlers {
    // Read when a /stream request arrives, so a test puts in a fresh stream between requests. A
    // response holds its own share, so replacing the member does not pull a stream from under it.
    std::shared_ptr<FedStream> stream = std::make_shared<FedStream>();
    std::optional<std::string> declared;  // for /stream
    std::filesystem::path file;
    // Atomic because the handler counts away from the test's thread, which reads it.
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    // Destroying a std::thread that is still joinable ends the process, so the /late threads are
    // joined first.
    ~Handlers() {
        for (auto& t : threads)
            t.join();
    }

    HttpHandler handler() {
        // Keeps this, so the Handlers must outlive the server; the tests declare it first, and
        // locals are destroyed in reverse order.
        return [this](HttpRequest request, HttpResponder responder) {
            ++calls;
            const std::string& path = request.head.path;
            HttpResponse r;
            if (path == "/text") {
                r.headers = {{"content-type", "text/plain"}};
                r.body = std::string("hello\n");
            } else if (path == "/stream") {
                if (declared) r.headers = {{"content-length", *declared}};
                r.body = std::shared_ptr<HttpBodyStream>(stream);
            } else if (path == "/late") {
                // The responder moves into the thread, and the lambda is mutable because respond
                // consumes it.
                threads.emplace_back([responder = std::move(responder)]() mutable {
                    std::this_thread::sleep_for(50ms);
                    HttpResponse late;
                    late.body = std::string("late");
                    std::move(responder).respond(std::move(late));
                });
                // Has to leave here: the responder is gone, and the shared respond at the end
                // would use a moved-from one.
                return;
            } else if (path == "/drop") {
                // Returning destroys the responder unanswered, which the server must notice by
                // itself.
                return;
            } else if (path == "/file") {
                auto fd = sys::open_read(file);
                // Offset 2 and length 6: of "0123456789" this sends "234567".
                r.body = HttpFileBody{std::move(*fd), 2, 6};
            } else if (path == "/bad-header") {
                // Written out as it is, the line break in this value would start a second header,
                // set-cookie.
                r.headers = {{"x-evil", "a\r\nset-cookie: b"}};
            } else {
                // Echoes the method and the whole target, query included, so a test can tell which
                // request was answered.
                r.status = 404;
                r.body = std::string(request.head.method + " " + request.head.target);
            }
            std::move(responder).respond(std::move(r));
        };
    }
};

std::unique_ptr<HttpServer> start(HttpServerConfig config) {
    // Port 0 lets the system choose a free one, so the tests do not collide; they ask the server
    // for the port it got.
    config.listen = sys::SocketAddr::v4(127, 0, 0, 1, 0);
    auto server = HttpServer::start(std::move(config));
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
}

TEST(HttpServer, RefusedHeadsGetTheirStatusAndTheConnectionCloses) {
    Handlers h;
    HttpServerConfig config;
    config.handler = h.handler();
    auto server = start(std::move(config));
    struct Case {
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"GET /a b HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET / HTTP/1.1\r\nX: " + std::string(40'000, 'v') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        auto answer = raw_request(server->port(), c.bytes);
        // The messages show 40 bytes at most, since two of the cases run to thousands.
        ASSERT_TRUE(answer) << c.bytes.substr(0, 40);
        EXPECT_EQ(answer->status, c.status) << c.bytes.substr(0, 40);
        EXPECT_EQ(answer->header("connection"), "close");
        EXPECT_THAT(answer->body, ::testing::StartsWith("HTTP_REQUEST_REFUSED: "));
    }
    // The handler never ran: the server itself answered all five.
    EXPECT_EQ(h.calls, 0);
}

TEST(HttpServer, AddsOnlyFramingAndKeepsConnectionsForPipelinedRequests) {
    Handlers h;
    HttpServerConfig config;
    config.handler = h.handler();
    auto server = start(std::move(config));

    RawHttp c(server->port());
    // Three requests in one send. Connection: close stands only in the last, so reading to the
    // close collects all three answers.
    ASSERT_TRUE(
        c.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\nHEAD /text HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /nothing?q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string raw = c.read_to_close();
    auto first = parse_answer(raw);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // The handler set content-type alone; the exact list shows that content-length was added and
    // nothing else, no date or server name.
    EXPECT_THAT(first->names(), ElementsAre("content-type", "content-length"));
    EXPECT_EQ(first->body, "hello\n");
    // A HEAD gets the GET's headers, its length included, and no body.
    auto second = parse_answer(std::string_view(raw).substr(first->consumed), true);
    ASSERT_TRUE(second);
    // The HEAD's content-length is 6 although no body follows, which is why its answer is parsed
    // with the extra flag: the next bytes belong to the third answer.
    EXPECT_EQ(second->headers, first->headers);
    auto third = parse_answer(std::string_view(raw).substr(first->consumed + second->consumed));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 404);
    EXPECT_EQ(third->body, "GET /nothing?q");
    EXPECT_EQ(third->header("connection"), "close");
    // The three answers account for every byte received, so nothing was written between or after
    // them.
    EXPECT_EQ(first->consumed + second->consumed + third->consumed, raw.size());
}

TEST(HttpServer, ClosesHttp10AndRequestsThatAnnounceABody) {
    Handlers h;
    HttpServerConfig config;
    config.handler = h.handler();
    auto server = start(std::move(config));
    // Both carry a second request behind the first. The HTTP/1.0 connection ends after one answer,
    // and what follows the POST is its announced body, which must not be answered as a request
    // although it reads like one.
    for (const std::string request : {"GET /text HTTP/1.0\r\n\r\nGET /text HTTP/1.0\r\n\r\n",
                                      "POST /text HTTP/1.1\r\nHost: x\r\nContent-Length: 28\r\n\r\n"
                                      "GET /text HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        RawHttp c(server->port());
        ASSERT_TRUE(c.send(request));
        const std::string raw = c.read_to_close();
        auto answer = parse_answer(raw);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header("connection"), "close");
        // The first answer ends where the received bytes end, so the second request got none.
        EXPECT_EQ(answer->consumed, raw.size()) << "one answer only";
    }
}

// A length two readers could read two ways is refused with 400 and the
// connection closes: the request pipelined behind it is never answered.
TEST(HttpServer, AmbiguousBodyFramingIsRefusedAndNothingBehindItIsAnswered) {
    Handlers h;
    HttpServerConfig config;
    config.handler = h.handler();
    auto server = start(std::move(config));
    // A complete, valid request: had the connection gone on after the refusal, it would show up as
    // a 200.
    const std::string behind = "GET /text HTTP/1.1\r\nHost: x\r\n\r\n";
    // Two equal lengths are refused just like two different ones, as are a comma list and a signed
    // number. A length next to a transfer encoding is refused in either order.
    for (const std::string framing : {"Content-Length: 0\r\nContent-Length: 10\r\n",
                                      "Content-Length: 0\r\nContent-Length: 0\r\n",
                                      "Content-Length: 0, 10\r\n",
                                      "Content-Length: +0\r\n",
                                      "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
                                      "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"}) {
        SCOPED_TRACE(framing);
        RawHttp c(server->port());
        ASSERT_TRUE(c.send("GET /text HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n" + behind));
        const std::string raw = c.read_to_close();
        auto answer = parse_answer(raw);
        ASSERT_TRUE(answer) << raw;
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(answer->header("connection"), "close");
        EXPECT_THAT(answer->body, ::testing::StartsWith("HTTP_REQUEST_REFUSED: "));
        EXPECT_EQ(answer->consumed, raw.size()) << "one answer only";
    }
    // Neither the ambiguous request nor the one behind it got as far as the handler, in any of the
    // six rounds.
    EXPECT_EQ(h.calls, 0);
}

TEST(HttpServer, StreamsChunkedOrByDeclaredLengthAndCutsAShortBody) {
    Handlers h;
    HttpServerConfig config;
    config.handler = h.handler();
    auto server = start(std::move(config));

    // Without a length: chunked, and the end of the stream ends it.
    h.stream->push(bytes_piece("ab"));
    // The pieces are queued before the request is sent, so the server's calls to next find them
    // without waiting.
    h.stream->push(bytes_piece("cde"));
    h.stream->push(HttpBodyPiece{HttpBodyPiece::Kind::End, {}});
    auto chunked = raw_request(server->port(), get_request("/stream"));
    ASSERT_TRUE(chunked);
    EXPECT_TRUE(chunked->chunked);
    EXPECT_EQ(chunked->body, "abcde");

    // HTTP/1.0 without a length: the end of the connection ends it.
    h.stream = std::make_shared<FedStream>();
    // A new stream, because the first has given out its pieces, End included.
    h.stream->push(bytes_piece("xyz"));
    h.stream->push(HttpBodyPiece{HttpBodyPiece::Kind::End, {}});
    auto closing = raw_request(server->port(), "GET /stream HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(closing);
    // HTTP/1.0 has no chunked coding, so without a length the close is the only mark of the body's
    // end.
    EXPECT_FALSE(closing->header("content-length"));
    EXPECT_EQ(closing->body, "xyz");

    // A declared length the stream overruns is cut at it; one it falls short
    // of ends the connection after what came.
    h.declared = "4";
    // The declared length of 4 set above stays in force for both remaining parts of this test.
    h.stream = std::make_shared<FedStream>();
    h.stream->push(bytes_piece("123456"));
    auto over = raw_request(server->port(), get_request("/stream"));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->body, "1234");
    // Six bytes came for a length of 4. The stream never sent its End, so the server has to cancel
    // it once it needs no more.
    EXPECT_TRUE(h.stream->cancelled());

    h.stream = std::make_shared<FedStream>();
    h.stream->push(bytes_piece("12"));
    // Fails after 2 of the 4 declared bytes.
    h.stream->push(HttpBodyPiece{HttpBodyPiece::Kind::Error, "gone"});
    RawHttp c(server->port());
    ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string raw = c.read_to_close(5s);
    // The status and length are already sent when the stream fails, so no error answer can follow;
    // the close after "12" is what tells the client that the body is short.
    EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n12"));
}

TEST(HttpServer, AFileBodyIsSentInItsSpanAndAShrunkFileCutsTheConnection) {
    test_support::TempDir dir;
    Handlers h;
    h.file = dir.path / "f";
    ASSERT_TRUE(sys::write_file(h.file, "0123456789", 0600));
    HttpServerConfig config;
    config.handler = h.handler();
    auto server = start(std::move(config));
    auto answer = raw_request(server->port(), get_request("/file"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("content-length"), "6");
    EXPECT_EQ(answer->body, "234567");

    // The handler opens the file for each request, so the next one sees these four bytes. The span
    // still starts at 2 and asks for 6, and only "23" is there.
    ASSERT_TRUE(sys::write_file(h.file, "0123", 0600));
    RawHttp c(server->port());
    ASSERT_TRUE(c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string raw = c.read_to_close(5s);
    // The head promised 6 bytes before the shortage showed, so the connection closes after two
    // instead of being padded or kept.
    EXPECT_THAT(raw, ::testing::EndsWith("content-length: 6\r\n\r\n23"));
}

TEST(HttpServer, AnswersFromAnotherThreadAndForADroppedResponderOrBadHeaders) {
    Handlers h;
    HttpServerConfig config;
    config.handler = h.handler();
    auto server = start(std::move(config));
    // The handler has long returned when this answer comes, 50 ms later and from its own thread.
    auto late = raw_request(server->port(), get_request("/late"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "late");
    auto dropped = raw_request(server->port(), get_request("/drop"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->status, 500);
    auto bad = raw_request(server->port(), get_request("/bad-header"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 500);
    // The refused response is replaced as a whole; no part of the injected line gets through.
    EXPECT_FALSE(bad->header("set-cookie"));
}

TEST(HttpServer, TheHostCheckAdmitsOnlyTheNamesGiven) {
    Handlers h;
    HttpServerConfig config;
    config.handler = h.handler();
    // Names without ports. The cases show that a numeric port is ignored and that case does not
    // matter.
    config.allowed_hosts = {"localhost", "127.0.0.1", "[::1]"};
    auto server = start(std::move(config));
    struct Case {
        std::string host_lines;
        int status;
    };
    // A name not on the list gets 421, while a missing or repeated Host is a malformed HTTP/1.1
    // request and gets 400. The name must match whole, so localhost.evil fails, and in [::1]:80
    // the port starts after the bracket, not at the first colon.
    const Case cases[] = {
        {"Host: localhost:5474\r\n", 200},
        {"Host: LOCALHOST\r\n", 200},
        {"Host: [::1]:80\r\n", 200},
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: evil.example\r\n", 421},
        {"Host: localhost.evil\r\n", 421},
        {"Host: localhost:x\r\n", 421},
        {"", 400},
        {"Host: a\r\nHost: localhost\r\n", 400},
    };
    for (const auto& c : cases) {
        auto answer = raw_request(server->port(),
                                  "GET /text HTTP/1.1\r\n" + c.host_lines + "Connection: close\r\n\r\n");
        ASSERT_TRUE(answer) << c.host_lines;
        EXPECT_EQ(answer->status, c.status) << c.host_lines << answer->body;
    }
    // HTTP/1.0 may leave the header out.
    auto old = raw_request(server->port(), "GET /text HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 200);
}

TEST(HttpServer, SilentClientsLoseTheirConnectionAndTheBoundClosesNewOnes) {
    Handlers h;
    HttpServerConfig config;
    config.handler = h.handler();
    // Three separate waits: for the first byte, for the rest of the head, and between requests.
    // The head's is the longest, so that a connection that has sent a byte outlasts the other two.
    config.first_byte_wait = 200ms;
    config.head_wait = 1500ms;
    config.idle_wait = 200ms;
    config.max_connections = 2;
    auto server = start(std::move(config));

    RawHttp silent(server->port());
    EXPECT_TRUE(silent.closed_within(3s)) << "no first byte";
    RawHttp slow(server->port());
    // A first byte has come, so the 1.5 s head wait applies, still within the 3 s allowed here.
    ASSERT_TRUE(slow.send("GET /text HTTP/1.1\r\n"));
    EXPECT_TRUE(slow.closed_within(3s)) << "the head never ends";
    RawHttp idle(server->port());
    ASSERT_TRUE(idle.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(parse_answer(idle.read_some(60)));
    EXPECT_TRUE(idle.closed_within(3s)) << "idle after an answer";

    // Two connections held open: a third is closed unread.
    RawHttp a(server->port()), b(server->port());
    // One byte takes each connection past the 200 ms first-byte wait and into the head wait, so
    // both are still open when the third arrives. The three connections before them are closed by
    // now and take up no place.
    ASSERT_TRUE(a.send("G"));
    ASSERT_TRUE(b.send("G"));
    // Gives the server time to count both, and is short against the head wait that keeps them.
    std::this_thread::sleep_for(50ms);
    RawHttp third(server->port());
    EXPECT_TRUE(third.closed_within(1s));
}

TEST(HttpServer, StopClosesEverythingAndALateAnswerIsDropped) {
    Handlers h;
    HttpServerConfig config;
    std::optional<HttpResponder> held;
    std::mutex mu;
    // Keeps the responder instead of answering. held and mu are declared before the server and so
    // outlive it; the mutex is needed because the test's thread polls held while the handler sets
    // it.
    config.handler = [&](HttpRequest, HttpResponder responder) {
        std::lock_guard lock(mu);
        held.emplace(std::move(responder));
    };
    auto server = start(std::move(config));
    RawHttp c(server->port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Stopping before the handler has run would leave no responder to try, so the test waits for
    // one.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            std::lock_guard lock(mu);
            return held.has_value();
        },
        5s));
    // The server is stopped but not destroyed, so what follows shows a responder that outlives its
    // connection.
    server->stop();
    EXPECT_TRUE(c.closed_within(2s));
    std::lock_guard lock(mu);
    std::move(*held).respond(HttpResponse{});  // nothing to answer to any more
}

}  // namespace
}  // namespace vyn::web::http_server_test
