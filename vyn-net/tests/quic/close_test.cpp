// How connections and streams end: an application close with its code and
// reason as the peer sees it, idle time-outs and keep-alives, an endpoint that
// closes under its connections, abandoned streams, read bounds, and
// cancellation that leaves everything as it was.

#include <asio/ip/udp.hpp>
#include <future>
#include <thread>

#include "quic_harness.hpp"

namespace vyn::net::quic::testing {
namespace {

// Turns a failed connect into an empty optional and records the error text as a non-fatal test
// failure first, since the caller can no longer see it. Both arguments are taken by value so that
// the coroutine frame owns them while it is suspended.
awaitable<std::optional<Connection>> dial(Endpoint ep, EndpointAddr to) {
    auto c = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
    if (!c) {
        ADD_FAILURE() << c.error().text();
        co_return std::nullopt;
    }
    co_return *c;
}

// Both endpoints and the two ends of the one connection between them. The struct itself holds
// handles, so a test that needs the last handle on one side to go must get rid of its Pair too.
struct Pair {
    Endpoint server, client;
    Connection at_server, at_client;
};

// Binds two endpoints on the same runtime and joins them over loopback addressing supplied by the
// harness. It throws when it can't, because gtest's fatal assertions only compile in functions
// that return void, and this one returns a Pair.
Pair connect_pair(Runtime& rt, EndpointConfig server_config, EndpointConfig client_config) {
    auto server = bind_endpoint(rt.io, std::move(server_config));
    auto client = bind_endpoint(rt.io, std::move(client_config));
    // The accept is started before the dial because the next step waits for the dial's result. The
    // endpoint is passed as a parameter, not captured: a coroutine lambda's captures live in the
    // closure, which is a temporary here, while parameters are kept in the coroutine frame.
    auto accepted = asio::co_spawn(
        asio::make_strand(rt.io),
        [](Endpoint ep) -> awaitable<std::optional<Connection>> {
            co_return co_await async_accept(ep, use_awaitable);
        }(server),
        asio::use_future);
    auto dialled = rt.run(dial(client, addr_of(server)));
    // A failed dial short-circuits the test, so the ten second wait for the acceptor only applies
    // once the client's side is up.
    if (!dialled || accepted.wait_for(10s) != std::future_status::ready)
        throw std::runtime_error("no connection");
    auto at_server = accepted.get();
    if (!at_server) throw std::runtime_error("accept failed");
    return Pair{server, client, *at_server, *dialled};
}

// Generates a separate key for each side, so the two endpoints have different identities.
Pair connect_pair(Runtime& rt) {
    return connect_pair(rt, config_for(proto::signing_key_generate()),
                        config_for(proto::signing_key_generate()));
}

// An empty cause is given a text of its own, so a comparison against an expected cause fails with
// a readable message instead of dereferencing an empty optional.
std::string cause_text(const std::optional<ConnectionError>& cause) {
    return cause ? cause->text() : "cancelled";
}

TEST(QuicClose, ThePeerSeesTheCodeAndReasonAfterACleanExchange) {
    Runtime rt;
    auto p = connect_pair(rt);
    // Declared after the runtime and the pair, so it is destroyed before them, while the runtime
    // still exists. The other tests keep the same order.
    Closer closer{{p.server, p.client}};

    // FIN both ways, then the acceptor closes with a code and a reason.
    auto acceptor = rt.spawn([](Connection conn) -> awaitable<void> {
        auto bi = co_await async_accept_bi(conn, use_awaitable);
        // ADD_FAILURE is a void expression here, so reporting and leaving fit in one statement.
        // The ASSERT macros can't be used in these lambdas, because they expand to a plain return,
        // which a coroutine must not contain.
        if (!bi) co_return ADD_FAILURE() << bi.error().text();
        auto request = co_await async_read_to_end(bi->recv, 1024, use_awaitable);
        // A failed read becomes an empty buffer, which differs from "hello", so this one check
        // catches both an error and wrong content.
        EXPECT_EQ(request.value_or(Bytes{}), bytes_of("hello"));
        const auto answer = bytes_of("not now");
        EXPECT_TRUE(co_await async_write_all(bi->send, answer, use_awaitable));
        // Completes once the peer holds the answer and its end.
        EXPECT_TRUE(co_await async_finish(bi->send, use_awaitable));
        // Must stay after the awaited finish. A QUIC close gives up on stream data still in
        // flight, so closing earlier could make the client's read fail instead of returning "not
        // now".
        conn.close(1, "pairing busy");
        EXPECT_EQ(cause_text(co_await async_closed(conn, use_awaitable)),
                  "closed locally: code 1 (pairing busy)");
    }(p.at_server));

    rt.run([](Connection conn) -> awaitable<void> {
        auto bi = co_await async_open_bi(conn, use_awaitable);
        if (!bi) co_return ADD_FAILURE() << bi.error().text();
        const auto hello = bytes_of("hello");
        co_await async_write_all(bi->send, hello, use_awaitable);
        co_await async_finish(bi->send, use_awaitable);
        auto answer = co_await async_read_to_end(bi->recv, 1024, use_awaitable);
        EXPECT_EQ(answer.value_or(Bytes{}), bytes_of("not now"));
        // Whatever was still waiting on the connection learns why it ended.
        auto more = co_await async_accept_bi(conn, use_awaitable);
        EXPECT_FALSE(more.has_value());
        if (!more) {
            EXPECT_EQ(more.error().kind, StreamError::Kind::ConnectionLost);
            EXPECT_EQ(more.error().text(), "closed by peer: code 1 (pairing busy)");
        }
        EXPECT_EQ(cause_text(co_await async_closed(conn, use_awaitable)),
                  "closed by peer: code 1 (pairing busy)");
    }(p.at_client));
    // The client's side is done by now, but the acceptor still has its own expectations to run, so
    // its end is checked separately.
    EXPECT_EQ(acceptor.wait_for(5s), std::future_status::ready);
}

// The pairing gate closes a second connection at once: its dialler still
// learns the code and reason, whether or not its connect had completed.
TEST(QuicClose, AnImmediateCloseStillCarriesItsReason) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate(), {pair_alpn}));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    // The accepted handle lives only as long as the if statement, so the explicit close comes
    // before the handle is dropped and its code 1 is what the peer should see.
    auto gate = rt.spawn([](Endpoint ep) -> awaitable<void> {
        if (auto conn = co_await async_accept(ep, use_awaitable)) conn->close(1, "pairing busy");
    }(server));

    auto seen = rt.run([](Endpoint ep, EndpointAddr to) -> awaitable<std::string> {
        // There are two valid outcomes, depending on whether the close arrives before or after the
        // handshake completes for the dialler: the connect itself fails, or it succeeds and the
        // cause comes from waiting on the connection. Both are reduced to one text.
        auto conn = co_await endpoint_connect(ep, to, pair_alpn, use_awaitable);
        if (!conn) co_return conn.error().text();
        co_return cause_text(co_await async_closed(*conn, use_awaitable));
    }(client, addr_of(server)));
    // Searches for the cause instead of comparing whole texts, since a connect error may put its
    // own words in front, as "connect failed: cancelled" does in the last test.
    EXPECT_NE(seen.find("closed by peer: code 1 (pairing busy)"), std::string::npos) << seen;
    EXPECT_EQ(gate.wait_for(5s), std::future_status::ready);
}

TEST(QuicClose, DroppingTheLastHandleClosesWithCodeZero) {
    Runtime rt;
    auto p = connect_pair(rt);
    Closer closer{{p.server, p.client}};
    // This copy keeps the server's end in use while the block below moves the pair into a local
    // and destroys it, taking the client's connection handle with it. Without the copy there would
    // be nothing left to observe the close from.
    auto at_server = p.at_server;
    { Pair gone = std::move(p); }
    auto cause = rt.run([](Connection conn) -> awaitable<std::optional<ConnectionError>> {
        co_return co_await async_closed(conn, use_awaitable);
    }(at_server));
    // No reason follows the code, which tells this apart from a closed endpoint, whose peer sees
    // "code 0 (endpoint closed)".
    EXPECT_EQ(cause_text(cause), "closed by peer: code 0");
}

TEST(QuicClose, AQuietConnectionTimesOutUnlessKeptAlive) {
    auto quiet = quic_transport_settings();
    quiet.idle_timeout = 300ms;
    // Zero turns keep-alives off, so nothing renews the 300 ms idle limit once the handshake
    // traffic has settled.
    quiet.keep_alive = 0ms;
    auto kept = quiet;
    // At 100 ms, about three keep-alives fit into each 300 ms idle period, so a single late one
    // does not end the connection.
    kept.keep_alive = 100ms;

    {
        Runtime rt;
        auto server_config = config_for(proto::signing_key_generate());
        server_config.transport = quiet;
        auto client_config = config_for(proto::signing_key_generate());
        client_config.transport = quiet;
        auto p = connect_pair(rt, std::move(server_config), std::move(client_config));
        Closer closer{{p.server, p.client}};
        const auto start = std::chrono::steady_clock::now();
        // Iterates over pointers because a braced list of the connections themselves would copy
        // the handles. The ends are awaited one after the other, but their idle timers run at the
        // same time, so the second wait should add little.
        for (const auto* conn : {&p.at_client, &p.at_server}) {
            auto cause = rt.run([](Connection c) -> awaitable<std::optional<ConnectionError>> {
                co_return co_await async_closed(c, use_awaitable);
            }(*conn));
            EXPECT_EQ(cause_text(cause), "timed out");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        // Nothing is left of either connection: an idle close sends nothing and keeps nothing.
        EXPECT_TRUE(rt.run(eventually([&] { return endpoint_stats(p.client).connections == 0; })));
        EXPECT_TRUE(rt.run(eventually([&] { return endpoint_stats(p.server).connections == 0; })));
    }
    {
        Runtime rt;
        auto server_config = config_for(proto::signing_key_generate());
        server_config.transport = quiet;
        auto client_config = config_for(proto::signing_key_generate());
        // Only the client sends keep-alives; the server keeps the quiet settings. One side is
        // enough, because each keep-alive that arrives renews the server's timer and its
        // acknowledgement renews the client's.
        client_config.transport = kept;
        auto p = connect_pair(rt, std::move(server_config), std::move(client_config));
        Closer closer{{p.server, p.client}};
        asio::co_spawn(rt.io, echo_connection(p.at_server), asio::detached);
        // One second is more than three idle periods of 300 ms, so the echo that follows can only
        // succeed if the keep-alives held the connection open.
        rt.run(sleep_for(1000ms));
        auto echoed = rt.run(echo_round(p.at_client, bytes_of("still here")));
        EXPECT_EQ(echoed.value_or(Bytes{}), bytes_of("still here"));
    }
}

TEST(QuicClose, AConnectionLetIdleStopsItsKeepAlivesAndEnds) {
    // Both sides keep alive well within the idle time-out; a connection
    // another path has superseded is let idle on both, and then ends.
    auto kept = quic_transport_settings();
    kept.idle_timeout = 400ms;
    kept.keep_alive = 100ms;
    Runtime rt;
    auto server_config = config_for(proto::signing_key_generate());
    server_config.transport = kept;
    auto client_config = config_for(proto::signing_key_generate());
    client_config.transport = kept;
    auto p = connect_pair(rt, std::move(server_config), std::move(client_config));
    Closer closer{{p.server, p.client}};
    rt.run(sleep_for(1200ms));
    ASSERT_TRUE(p.at_client.heard_at() && p.at_server.heard_at()) << "kept alive past three idle time-outs";
    // Both ends have to be let idle. If one went on sending keep-alives, its packets and their
    // acknowledgements would hold up both timers, as the one-sided case in the test above shows.
    p.at_client.let_idle();
    p.at_server.let_idle();
    const auto start = std::chrono::steady_clock::now();
    for (const auto* conn : {&p.at_client, &p.at_server}) {
        auto cause = rt.run([](Connection c) -> awaitable<std::optional<ConnectionError>> {
            co_return co_await async_closed(c, use_awaitable);
        }(*conn));
        EXPECT_EQ(cause_text(cause), "timed out");
    }
    // The clock starts after both let_idle calls and covers both waits, so this bounds the whole
    // shutdown: 5 s against an idle limit of 400 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(QuicClose, ClosingTheEndpointEndsItsConnectionsAndAccepts) {
    Runtime rt;
    auto p = connect_pair(rt);
    Closer closer{{p.server, p.client}};
    // connect_pair has used up its own accept, and nobody dials the server again, so only closing
    // the endpoint can complete this one. It must then yield an empty optional, not an error or a
    // hang.
    auto pending_accept = asio::co_spawn(
        asio::make_strand(rt.io),
        [](Endpoint ep) -> awaitable<std::optional<Connection>> {
            co_return co_await async_accept(ep, use_awaitable);
        }(p.server),
        asio::use_future);
    p.server.close();

    ASSERT_EQ(pending_accept.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pending_accept.get().has_value());
    auto local = rt.run([](Connection c) -> awaitable<std::optional<ConnectionError>> {
        co_return co_await async_closed(c, use_awaitable);
    }(p.at_server));
    EXPECT_EQ(cause_text(local), "endpoint closed");
    auto remote = rt.run([](Connection c) -> awaitable<std::optional<ConnectionError>> {
        co_return co_await async_closed(c, use_awaitable);
    }(p.at_client));
    // The two ends report the same event differently: the closing side names its own endpoint,
    // while the peer sees an ordinary close with code 0 and the reason text.
    EXPECT_EQ(cause_text(remote), "closed by peer: code 0 (endpoint closed)");

    // Calls endpoint_connect directly instead of dial, since dial would record the expected
    // failure as a test failure and drop its text. The dial goes out from the closed endpoint
    // towards the one still open.
    auto again =
        rt.run([](Endpoint ep, EndpointAddr to) -> awaitable<std::expected<Connection, NetEndpointError>> {
            co_return co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
        }(p.server, addr_of(p.client)));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "connect failed: endpoint closed");
    EXPECT_EQ(endpoint_stats(p.server).connections, 0u);
}

TEST(QuicClose, AbandonedStreamHalvesTellThePeer) {
    Runtime rt;
    auto p = connect_pair(rt);
    Closer closer{{p.server, p.client}};

    // A SendStream dropped before finish resets the stream.
    auto reader = rt.spawn([](Connection conn) -> awaitable<void> {
        auto bi = co_await async_accept_bi(conn, use_awaitable);
        if (!bi) co_return ADD_FAILURE() << bi.error().text();
        std::optional<StreamError> error;
        // Each read has three outcomes: an error, an empty optional for a clean end, or a chunk.
        // Only the first fills in error. The loop is needed because "partial" may be delivered
        // before the reset is seen, or be discarded by it.
        for (;;) {
            auto chunk = co_await async_read_chunk(bi->recv, 65'536, use_awaitable);
            if (!chunk) {
                error = chunk.error();
                break;
            }
            if (!*chunk) break;
        }
        EXPECT_EQ(error.value_or(StreamError{}).text(), "stream reset by peer: code 0");
    }(p.at_server));
    rt.run([](Connection conn) -> awaitable<void> {
        auto bi = co_await async_open_bi(conn, use_awaitable);
        if (!bi) co_return;
        const auto some = bytes_of("partial");
        co_await async_write_all(bi->send, some, use_awaitable);
        // Moving the send half into a local takes it out of bi, and locals are destroyed in
        // reverse order, so it goes first at the closing brace, with no finish having been called.
        SendStream dropped = std::move(bi->send);
    }(p.at_client));
    // Fatal, because the second half reuses the same connection: the reader must have taken its
    // stream before the stopper starts accepting, or the two could pick up each other's.
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);

    // A RecvStream dropped before its end stops the writer.
    auto stopper = rt.spawn([](Connection conn) -> awaitable<void> {
        auto bi = co_await async_accept_bi(conn, use_awaitable);
        if (!bi) co_return ADD_FAILURE() << bi.error().text();
        // Reading one byte shows that the writer's data is arriving before the receive half is
        // dropped, so the stop hits a stream in use.
        auto first = co_await async_read_exact(bi->recv, 1, use_awaitable);
        EXPECT_TRUE(first.has_value());
        RecvStream dropped = std::move(bi->recv);
    }(p.at_server));
    auto write_error = rt.run([](Connection conn) -> awaitable<std::optional<StreamError>> {
        auto bi = co_await async_open_bi(conn, use_awaitable);
        if (!bi) co_return bi.error();
        // Large enough that the write is still waiting on flow control when the stop arrives, as
        // the peer reads a single byte. A small body could be accepted in full first, and the
        // write would then succeed.
        const auto lots = pattern(8 * 1024 * 1024);
        auto w = co_await async_write_all(bi->send, lots, use_awaitable);
        // Success gives an empty optional, so the assertion below fails if the write was never
        // stopped.
        if (w) co_return std::nullopt;
        co_return w.error();
    }(p.at_client));
    ASSERT_TRUE(write_error.has_value());
    EXPECT_EQ(write_error->text(), "stream stopped by peer: code 0");
    stopper.wait_for(5s);
}

TEST(QuicClose, ReadsKeepTheirBounds) {
    Runtime rt;
    auto p = connect_pair(rt);
    Closer closer{{p.server, p.client}};

    // The acceptor answers each stream with a body of the length it was asked for.
    auto answerer = rt.spawn([](Connection conn) -> awaitable<void> {
        // Serves streams one by one until accepting fails, which is what the close at the end of
        // the test brings about.
        for (;;) {
            auto bi = co_await async_accept_bi(conn, use_awaitable);
            if (!bi) co_return;
            // The request is a decimal length, such as "5000", answered with pattern(5000). The
            // longest one sent is "300000", six digits, well inside the 16 byte limit.
            auto ask = co_await async_read_to_end(bi->recv, 16, use_awaitable);
            if (!ask) co_return;
            const auto body = pattern(std::stoul(std::string(ask->begin(), ask->end())));
            co_await async_write_all(bi->send, body, use_awaitable);
            co_await async_finish(bi->send, use_awaitable);
        }
    }(p.at_server));

    rt.run([](Connection conn) -> awaitable<void> {
        // Opens a stream, sends the length and finishes the send half, without which the
        // answerer's read to the end would not complete. It captures conn by reference, which
        // holds because each call is awaited while both are in scope.
        auto ask = [&](std::size_t n) -> awaitable<std::optional<BiStream>> {
            auto bi = co_await async_open_bi(conn, use_awaitable);
            if (!bi) co_return std::nullopt;
            const auto text = bytes_of(std::to_string(n));
            co_await async_write_all(bi->send, text, use_awaitable);
            co_await async_finish(bi->send, use_awaitable);
            co_return std::move(*bi);
        };
        {
            auto bi = co_await ask(5000);
            if (!bi) co_return ADD_FAILURE();
            auto r = co_await async_read_to_end(bi->recv, 4096, use_awaitable);
            // The body of 5000 bytes exceeds the limit of 4096. The conditional avoids calling
            // error() on a success and turns an unexpected success into an empty text, which fails
            // the comparison.
            EXPECT_EQ(r ? "" : r.error().text(), "stream longer than 4096 bytes");
        }
        {
            auto bi = co_await ask(5);
            if (!bi) co_return ADD_FAILURE();
            auto r = co_await async_read_exact(bi->recv, 10, use_awaitable);
            EXPECT_EQ(r ? "" : r.error().text(), "stream ended after 5 of 10 bytes");
            // The five bytes are still there for a smaller read.
            auto five = co_await async_read_exact(bi->recv, 5, use_awaitable);
            EXPECT_EQ(five.value_or(Bytes{}), pattern(5));
        }
        {
            // A chunk is never more than 65,536 bytes, whatever was asked.
            auto bi = co_await ask(300'000);
            if (!bi) co_return ADD_FAILURE();
            Bytes all;
            for (;;) {
                auto chunk = co_await async_read_chunk(bi->recv, 1'000'000, use_awaitable);
                // An error and a clean end both leave the loop; an error part way shows up below
                // as a body that is too short. With chunks of at most 65,536 bytes, 300,000 bytes
                // take at least five.
                if (!chunk || !*chunk) break;
                EXPECT_LE((*chunk)->size(), 65'536u);
                all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
            }
            EXPECT_EQ(all, pattern(300'000));
        }
        {
            // One read at a time: while one waits (the request is not finished,
            // so no answer comes), a second is refused at once.
            auto bi = co_await async_open_bi(conn, use_awaitable);
            if (!bi) co_return ADD_FAILURE();
            const auto text = bytes_of("100");
            co_await async_write_all(bi->send, text, use_awaitable);
            std::promise<std::expected<Bytes, StreamError>> first;
            // The callback form starts the read without suspending this coroutine, so the second
            // read can be issued while this one is still waiting. The promise is captured by
            // reference and has to outlive the callback.
            bi->recv.read_exact(100,
                                [&](std::expected<Bytes, StreamError> r) { first.set_value(std::move(r)); });
            auto second = co_await async_read_chunk(bi->recv, 10, use_awaitable);
            // A second read that wrongly succeeds is mapped to Cancelled, a kind other than Busy,
            // so the check fails without touching a missing error.
            EXPECT_EQ(second ? StreamError::Kind::Cancelled : second.error().kind, StreamError::Kind::Busy);
            co_await async_finish(bi->send, use_awaitable);
            auto got = first.get_future();
            // Finishing the request lets the answer come, which completes the first read and shows
            // that the refused one did it no harm. The future is polled from the coroutine because
            // a blocking wait would hold a thread the runtime may need to deliver that answer.
            EXPECT_TRUE(co_await eventually([&] { return got.wait_for(0s) == std::future_status::ready; }));
            EXPECT_EQ(got.get().value_or(Bytes{}), pattern(100));
            // Nothing can be written after the end.
            const auto late = bytes_of("late");
            auto w = co_await async_write_all(bi->send, late, use_awaitable);
            EXPECT_EQ(w ? "" : w.error().text(), "stream already finished");
        }
    }(p.at_client));
    p.at_client.close(0, "");
    answerer.wait_for(5s);
}

TEST(QuicClose, CancelledOperationsLeaveTheirStreamAsItWas) {
    Runtime rt;
    auto p = connect_pair(rt);
    Closer closer{{p.server, p.client}};

    // These fix the order of the two sides. The client sets go after its cancelled read, and only
    // then does the peer write "late"; it sets drain after its cancelled write, and only then does
    // the peer read on.
    std::promise<void> go, drain;
    auto peer = rt.spawn(
        [](Connection conn, std::shared_future<void> go, std::shared_future<void> drain) -> awaitable<void> {
            auto bi = co_await async_accept_bi(conn, use_awaitable);
            if (!bi) co_return ADD_FAILURE() << bi.error().text();
            co_await async_read_exact(bi->recv, 5, use_awaitable);  // "start"
            // Polls with a short sleep instead of blocking on the future, so the runtime's thread
            // stays free for the client's coroutine.
            while (go.wait_for(0s) != std::future_status::ready)
                co_await sleep_for(5ms);
            const auto late = bytes_of("late");
            co_await async_write_all(bi->send, late, use_awaitable);
            // Read nothing more until the other side has given up its big write,
            // then take everything it queued before it finished.
            while (drain.wait_for(0s) != std::future_status::ready)
                co_await sleep_for(5ms);
            auto rest = co_await async_read_to_end(bi->recv, 64 * 1024 * 1024, use_awaitable);
            if (!rest) co_return ADD_FAILURE() << rest.error().text();
            const auto full = pattern(16 * 1024 * 1024);
            // The bounds show that the write was cut short: at least 1 MiB was queued, but less
            // than the full 16 MiB. The comparison below then checks that what arrived is an
            // unbroken prefix, with nothing lost, repeated or reordered.
            EXPECT_GE(rest->size(), 1024u * 1024u);
            EXPECT_LT(rest->size(), full.size());
            EXPECT_TRUE(std::equal(rest->begin(), rest->end(), full.begin()));
            co_await async_finish(bi->send, use_awaitable);
        }(p.at_server, go.get_future().share(), drain.get_future().share()));

    rt.run([](Connection conn, std::promise<void>& go, std::promise<void>& drain) -> awaitable<void> {
        auto bi = co_await async_open_bi(conn, use_awaitable);
        if (!bi) co_return;
        const auto start = bytes_of("start");
        co_await async_write_all(bi->send, start, use_awaitable);

        // A read raced by a timer loses and takes nothing with it.
        asio::steady_timer t1(co_await asio::this_coro::executor, 50ms);
        auto raced =
            co_await (async_read_chunk(bi->recv, 100, use_awaitable) || t1.async_wait(use_awaitable));
        // The operator yields a variant whose index names the winner, 0 for the read and 1 for the
        // timer, and cancels the loser before it completes.
        EXPECT_EQ(raced.index(), 1u);
        go.set_value();
        // Had the cancelled read stayed registered, this one would be refused as busy or miss
        // bytes the old one took; getting all four bytes rules out both.
        auto late = co_await async_read_exact(bi->recv, 4, use_awaitable);
        EXPECT_EQ(late.value_or(Bytes{}), bytes_of("late"));

        // An accept of a stream the peer never opens, cancelled.
        asio::steady_timer t2(co_await asio::this_coro::executor, 50ms);
        auto none = co_await (async_accept_bi(conn, use_awaitable) || t2.async_wait(use_awaitable));
        EXPECT_EQ(none.index(), 1u);

        // A write held back by flow control (the peer reads nothing yet),
        // cancelled: a prefix is queued, and the stream still finishes cleanly.
        const auto big = pattern(16 * 1024 * 1024);
        asio::steady_timer t3(co_await asio::this_coro::executor, 200ms);
        auto blocked =
            co_await (async_write_all(bi->send, big, use_awaitable) || t3.async_wait(use_awaitable));
        EXPECT_EQ(blocked.index(), 1u);
        // Has to come before the finish. Finish waits for the peer to hold everything queued, and
        // the peer reads nothing until drain is set, so the other order would leave each side
        // waiting for the other.
        drain.set_value();
        EXPECT_TRUE(co_await async_finish(bi->send, use_awaitable));
        auto end = co_await async_read_to_end(bi->recv, 16, use_awaitable);
        // "late" has already been read and the peer sends nothing more before finishing, so a
        // clean end with no bytes is the only right result.
        EXPECT_TRUE(end.has_value() && end->empty());
    }(p.at_client, go, drain));
    EXPECT_EQ(peer.wait_for(10s), std::future_status::ready);
}

TEST(QuicClose, ACancelledConnectOrAcceptEndsAtOnce) {
    Runtime rt;
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{client}};
    // Port 0 lets the system choose a free port. The socket stays bound but is never read, so the
    // dial gets neither an answer nor a port-unreachable error and remains pending until it is
    // cancelled.
    asio::ip::udp::socket silent(rt.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const EndpointAddr nowhere{proto::signing_key_generate().public_key(),
                               {sys::SocketAddr::v4(127, 0, 0, 1, silent.local_endpoint().port())}};

    // The handler captures this by reference, so it has to outlive the dial. A promise accepts one
    // value and throws on a second, so cancelling twice must not run the handler twice.
    std::promise<std::expected<Connection, NetEndpointError>> dialled;
    auto cancel_dial = client.connect(nowhere, net_alpn, [&](auto r) { dialled.set_value(std::move(r)); });
    // Gives the dial time to get under way, so that the cancel meets a connect in progress.
    std::this_thread::sleep_for(50ms);
    cancel_dial();
    cancel_dial();  // twice is harmless
    auto d = dialled.get_future();
    ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
    auto r = d.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "connect failed: cancelled");

    std::promise<bool> accepted;
    auto cancel_accept =
        client.accept([&](std::optional<Connection> c) { accepted.set_value(c.has_value()); });
    cancel_accept();
    auto a = accepted.get_future();
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    // A cancelled accept still runs its handler, with an empty optional, just as an accept on a
    // closed endpoint does; a handler that was silently dropped would fail the wait above.
    EXPECT_FALSE(a.get());
}

}  // namespace
}  // namespace vyn::net::quic::testing
