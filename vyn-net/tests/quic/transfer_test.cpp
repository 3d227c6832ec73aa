// Bytes through streams: a large echo under flow control, the same through a
// path that drops and reorders datagrams, credit that follows the reader, send
// buffers freed by acknowledgements, and many streams at once.

#include <asio/ip/udp.hpp>

#include <deque>
#include <future>
#include <optional>
#include <random>

#include "quic_harness.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::quic::testing {
namespace {

namespace limits = proto::limits;

constexpr std::size_t eight_mib = 8 * 1024 * 1024;

TEST(QuicTransfer, EightMebibytesEchoThroughFlowControl) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);

    // The echo is many stream windows long, so it only completes if credit
    // comes back as the reader reads.
    static_assert(eight_mib >= 8 * limits::quic_stream_window);
    const auto data = pattern(eight_mib);
    auto conn = connect_on(rt, client, addr_of(server));
    ASSERT_TRUE(conn.has_value());
    auto echoed = rt.run(echo_round(*conn, data), 60s);
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_TRUE(*echoed == data);

    // Every byte written has been acknowledged, and its buffer freed, while the
    // connection is still open.
    EXPECT_TRUE(rt.run(eventually([&] {
        return endpoint_stats(client).send_buffered_bytes == 0 &&
               endpoint_stats(server).send_buffered_bytes == 0;
    })));
    EXPECT_EQ(endpoint_stats(client).recv_buffered_bytes, 0u);
    EXPECT_EQ(endpoint_stats(server).stream_bytes_received, eight_mib);
}

TEST(QuicTransfer, TheEchoSurvivesDroppedAndReorderedDatagrams) {
    Runtime rt;
    auto settings = quic_transport_settings();
    // A lost handshake packet is resent after a multiple of the assumed RTT;
    // assume a short one so losses cost the test little time.
    settings.initial_rtt = 20ms;
    auto server_config = config_for(proto::signing_key_generate());
    server_config.transport = settings;
    auto client_config = config_for(proto::signing_key_generate());
    client_config.transport = settings;
    auto server = bind_endpoint(rt.io, std::move(server_config));
    auto client = bind_endpoint(rt.io, std::move(client_config));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);
    LossyProxy proxy(rt.io, endpoint_local_addrs(server).front(), 0.03, 0.05, 7);

    const auto data = pattern(eight_mib, 3);
    auto echoed = rt.run(
        [](Endpoint ep, EndpointAddr to, const Bytes& data) -> awaitable<std::expected<Bytes, std::string>> {
            auto conn = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
            if (!conn) co_return std::unexpected(conn.error().text());
            co_return co_await echo_round(*conn, data);
        }(client, EndpointAddr{endpoint_public_key(server), {proxy.addr()}}, data),
        120s);
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_TRUE(*echoed == data);
    EXPECT_GT(proxy.dropped, 100);
    EXPECT_GT(proxy.reordered, 100);
}

// A stream opened with its bytes: they and the end go in the one step, which
// completes once they are queued, not once the peer has acknowledged them;
// the stream tells when the peer's transport has (never while the path is
// cut, however often they are sent again). Past the bound nothing is opened.
TEST(QuicTransfer, AnOpenWithItsBytesCarriesThemAndTheEndWithoutWaitingForThePeer) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);
    LossyProxy proxy(rt.io, endpoint_local_addrs(server).front(), 0, 0, 1);
    auto conn = connect_on(rt, client, EndpointAddr{endpoint_public_key(server), {proxy.addr()}});
    ASSERT_TRUE(conn.has_value());
    auto open_send = [&](Bytes data) {
        auto got = std::make_shared<std::promise<std::expected<BiStream, StreamError>>>();
        auto opened = got->get_future();
        conn->open_bi_send(std::move(data),
                           [got](std::expected<BiStream, StreamError> r) { got->set_value(std::move(r)); });
        EXPECT_EQ(opened.wait_for(5s), std::future_status::ready);
        return opened.get();
    };
    auto echo_of = [&](BiStream& bi, std::size_t n) {
        return rt.run([](RecvStream& rx, std::size_t limit) -> awaitable<std::expected<Bytes, StreamError>> {
            co_return co_await async_read_to_end(rx, limit, use_awaitable);
        }(bi.recv, n + 1));
    };

    // With the path cut nothing can be acknowledged: the open completes all
    // the same, and what it queued goes once the path is back. The echo ends
    // only after the end has come, so the end was queued with the bytes.
    proxy.set_drop(1);
    const auto data = pattern(70'000, 9);
    auto bi = open_send(data);
    ASSERT_TRUE(bi.has_value()) << bi.error().text();
    const int dropped = proxy.dropped.load();
    ASSERT_TRUE(rt.run(eventually([&] { return proxy.dropped.load() > dropped + 2; })))
        << "nothing was sent again on the cut path";
    EXPECT_FALSE(bi->send.end_acknowledged()) << "told acknowledged while nothing reached the peer";
    proxy.set_drop(0);
    auto echoed = echo_of(*bi, data.size());
    ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
    EXPECT_TRUE(*echoed == data);
    EXPECT_TRUE(rt.run(eventually([&] { return bi->send.end_acknowledged(); })))
        << "the peer echoed it all, and its transport's acknowledgement of the end is never told";

    // Small, the common case: a line.
    const auto line = bytes_of("{\"target\":\"bob\"}\n");
    auto small = open_send(line);
    ASSERT_TRUE(small.has_value()) << small.error().text();
    auto back = echo_of(*small, line.size());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_TRUE(*back == line);

    EXPECT_FALSE(open_send(pattern(open_send_bytes + 1)).has_value());
}

// An answer written with its end goes in one datagram with the end: the peer
// that reads the answer has the end with it, not a datagram later (which a
// reader leaving after the answer would never wait for). Only one datagram of
// the writer's gets through here, so the end is read only if it was in it.
TEST(QuicTransfer, BytesWrittenWithTheirEndGoInOneDatagramWithIt) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);
    LossyProxy proxy(rt.io, endpoint_local_addrs(server).front(), 0, 0, 1);
    auto conn = connect_on(rt, client, EndpointAddr{endpoint_public_key(server), {proxy.addr()}});
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(rt.run(echo_round(*conn, bytes_of("settle\n"))));
    rt.run(sleep_for(200ms));  // the handshake's and the round's acknowledgements are done

    auto bi = rt.run([](Connection c) -> awaitable<std::expected<BiStream, StreamError>> {
        co_return co_await async_open_bi(c, use_awaitable);
    }(*conn));
    ASSERT_TRUE(bi.has_value()) << bi.error().text();
    proxy.pass_from_client(1);
    const auto line = bytes_of("{\"outcome\":\"delivered\"}\n");
    bi->send.write_all_and_finish(line, [](std::expected<void, StreamError>) {});
    auto reading = asio::co_spawn(
        asio::make_strand(rt.io),
        [](RecvStream& rx, std::size_t limit) -> awaitable<std::expected<Bytes, StreamError>> {
            co_return co_await async_read_to_end(rx, limit, use_awaitable);
        }(bi->recv, line.size() + 1),
        asio::use_future);
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "the end came only in a datagram of its own";
    auto echoed = reading.get();
    ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
    EXPECT_TRUE(*echoed == line);
}

// A reader learns that the bytes it was handed were the stream's last in the
// handler that hands them over, so it can mark the end with them, when the
// end came with them; bytes whose end is still to come do not say so.
TEST(QuicTransfer, AReadKnowsItsBytesWereTheLastWhenTheEndCameWithThem) {
    struct Case {
        const char* name;
        bool end_with_bytes;
    };
    for (const Case c : {Case{"end with the bytes", true}, Case{"end after the bytes", false}}) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
        auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
        Closer closer{{server, client}};
        const auto answer = bytes_of("{\"outcome\":\"delivered\"}\n");
        // The server answers the stream it is opened with: the answer and its
        // end in one step, or the end a while after the answer.
        asio::co_spawn(
            rt.io,
            [](Endpoint ep, Bytes line, bool together) -> awaitable<void> {
                auto conn = co_await async_accept(ep, use_awaitable);
                if (!conn) co_return;
                auto bi = co_await async_accept_bi(*conn, use_awaitable);
                if (!bi) co_return;
                if (together) {
                    bi->send.write_all_and_finish(line, [](std::expected<void, StreamError>) {});
                } else {
                    if (!co_await async_write_all(bi->send, line, use_awaitable)) co_return;
                    co_await sleep_for(300ms);
                    co_await async_finish(bi->send, use_awaitable);
                }
                co_await sleep_for(500ms);  // holds the stream until the reader is done
            }(server, answer, c.end_with_bytes),
            asio::detached);
        auto conn = connect_on(rt, client, addr_of(server));
        ASSERT_TRUE(conn.has_value());
        auto bi = rt.run([](Connection cn) -> awaitable<std::expected<BiStream, StreamError>> {
            co_return co_await async_open_bi(cn, use_awaitable);
        }(*conn));
        ASSERT_TRUE(bi.has_value()) << bi.error().text();
        const auto ask = bytes_of("ask\n");  // held until the write is done with it
        bi->send.write_all_and_finish(ask, [](std::expected<void, StreamError>) {});
        struct Seen {
            std::size_t bytes = 0;
            bool at_end = false;
        };
        auto seen = std::make_shared<std::promise<std::optional<Seen>>>();
        RecvStream* rx = &bi->recv;
        rx->read_chunk(65'536, [seen, rx](std::expected<std::optional<Bytes>, StreamError> got) {
            if (!got || !*got) return seen->set_value(std::nullopt);
            seen->set_value(Seen{(*got)->size(), rx->at_end()});
        });
        auto future = seen->get_future();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        const auto first = future.get();
        ASSERT_TRUE(first.has_value()) << "the first read brought no bytes";
        EXPECT_EQ(first->bytes, answer.size());
        EXPECT_EQ(first->at_end, c.end_with_bytes);
    }
}

// More than the send buffer takes at once: the end follows the last bytes as
// the peer's acknowledgements make room, and the reader gets all and the end.
TEST(QuicTransfer, BytesBeyondTheBufferWrittenWithTheirEndAllArriveAndEnd) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);
    auto conn = connect_on(rt, client, addr_of(server));
    ASSERT_TRUE(conn.has_value());
    const auto data = pattern(5'000'000, 3);
    auto echoed = rt.run([](Connection c, const Bytes& d) -> awaitable<std::expected<Bytes, std::string>> {
        auto bi = co_await async_open_bi(c, use_awaitable);
        if (!bi) co_return std::unexpected("open: " + bi.error().text());
        auto written = std::make_shared<std::promise<std::expected<void, StreamError>>>();
        bi->send.write_all_and_finish(d, [written](std::expected<void, StreamError> r) { written->set_value(r); });
        auto back = co_await async_read_to_end(bi->recv, d.size() + 1, use_awaitable);
        if (!back) co_return std::unexpected("read: " + back.error().text());
        auto w = written->get_future().get();
        if (!w) co_return std::unexpected("write: " + w.error().text());
        co_return std::move(*back);
    }(*conn, data));
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_TRUE(*echoed == data);
}

// A stream let go of unfinished while its bytes are still unacknowledged is
// reset; the transport may still hold packets of those bytes as lost and due
// again, so the bytes must outlive the handle until the transport forgets the
// stream. Freed at once, the resend read freed memory (the sanitized build
// reports it) once the path came back.
TEST(QuicTransfer, BytesOfAStreamLetGoUnfinishedOutliveItsHandleUntilTheTransportIsDone) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);
    LossyProxy proxy(rt.io, endpoint_local_addrs(server).front(), 0, 0, 1);
    auto conn = connect_on(rt, client, EndpointAddr{endpoint_public_key(server), {proxy.addr()}});
    ASSERT_TRUE(conn.has_value());
    for (int round = 0; round < 3; ++round) {
        proxy.set_drop(1);
        auto written = rt.run([](Connection c) -> awaitable<std::string> {
            auto bi = co_await async_open_bi(c, use_awaitable);
            if (!bi) co_return "open: " + bi.error().text();
            if (auto w = co_await async_write_all(bi->send, pattern(200'000, 5), use_awaitable); !w)
                co_return "write: " + w.error().text();
            // Long enough for the bytes to go out, and be lost, more than once.
            asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
            co_await t.async_wait(use_awaitable);
            co_return "";  // the stream goes here, unfinished
        }(*conn));
        EXPECT_EQ(written, "");
        proxy.set_drop(0);
        // The connection still carries an echo once the resends have run.
        const auto data = pattern(10'000, round);
        auto echoed = rt.run(
            [](Connection c, const Bytes& d) -> awaitable<std::expected<Bytes, std::string>> {
                co_return co_await echo_round(c, d);
            }(*conn, data),
            30s);
        ASSERT_TRUE(echoed.has_value()) << "round " << round << ": " << echoed.error();
        EXPECT_TRUE(*echoed == data);
    }
}

// An echo written with plain handlers, which the endpoint calls from inside
// its own packet processing: each handler calls straight back into the
// endpoint (read, write, finish), and those calls wait their turn instead of
// running inside the transport.
struct HandlerEcho : std::enable_shared_from_this<HandlerEcho> {
    explicit HandlerEcho(BiStream b) : bi(std::move(b)) {}
    BiStream bi;
    Bytes chunk;
    void read() {
        bi.recv.read_chunk(
            65'536, [self = shared_from_this()](std::expected<std::optional<Bytes>, StreamError> r) {
                if (!r || !*r) {
                    self->bi.send.finish([self](std::expected<void, StreamError>) {});
                    return;
                }
                self->chunk = std::move(**r);
                self->bi.send.write_all(self->chunk, [self](std::expected<void, StreamError> w) {
                    if (w) self->read();
                });
            });
    }
};

TEST(QuicTransfer, HandlersThatCallBackIntoTheEndpointWaitTheirTurn) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    server.accept([](std::optional<Connection> conn) {
        if (!conn) return;
        conn->accept_bi([conn = *conn](std::expected<BiStream, StreamError> bi) {
            if (bi) std::make_shared<HandlerEcho>(std::move(*bi))->read();
        });
    });
    const auto data = pattern(2 * 1024 * 1024, 5);
    auto echoed = rt.run(
        [](Endpoint ep, EndpointAddr to, const Bytes& data) -> awaitable<std::expected<Bytes, std::string>> {
            auto conn = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
            if (!conn) co_return std::unexpected(conn.error().text());
            co_return co_await echo_round(*conn, data);
        }(client, addr_of(server), data));
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_TRUE(*echoed == data);
}

// The acceptor does not read: its buffer fills to exactly the stream window
// and stays there, and the sender's write waits. Reading releases it.
TEST(QuicTransfer, CreditReturnsOnlyAsTheReaderReads) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    const auto data = pattern(4 * limits::quic_stream_window);

    std::promise<std::optional<BiStream>> server_stream;
    auto acceptor = rt.spawn([](Endpoint ep, std::promise<std::optional<BiStream>>& out) -> awaitable<void> {
        auto conn = co_await async_accept(ep, use_awaitable);
        if (!conn) co_return out.set_value(std::nullopt);
        auto bi = co_await async_accept_bi(*conn, use_awaitable);
        out.set_value(bi ? std::optional(std::move(*bi)) : std::nullopt);
        co_await async_closed(*conn, use_awaitable);
    }(server, server_stream));

    auto conn = connect_on(rt, client, addr_of(server));
    ASSERT_TRUE(conn);
    std::atomic<bool> written{false};
    auto writer =
        rt.spawn([](Connection conn, const Bytes& data, std::atomic<bool>& written) -> awaitable<void> {
            auto bi = co_await async_open_bi(conn, use_awaitable);
            if (!bi) co_return ADD_FAILURE() << bi.error().text();
            auto w = co_await async_write_all(bi->send, data, use_awaitable);
            EXPECT_TRUE(w.has_value());
            written = true;
            co_await async_finish(bi->send, use_awaitable);
        }(*conn, data, written));

    auto got = server_stream.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    auto bi = got.get();
    ASSERT_TRUE(bi.has_value());
    EXPECT_TRUE(rt.run(eventually(
        [&] { return endpoint_stats(server).recv_buffered_bytes == limits::quic_stream_window; })));
    rt.run(sleep_for(200ms));
    EXPECT_EQ(endpoint_stats(server).recv_buffered_bytes, limits::quic_stream_window);
    EXPECT_FALSE(written);

    auto all = rt.run([](RecvStream& rx, std::size_t n) -> awaitable<std::expected<Bytes, StreamError>> {
        co_return co_await async_read_to_end(rx, n, use_awaitable);
    }(bi->recv, data.size()));
    ASSERT_TRUE(all.has_value()) << all.error().text();
    EXPECT_TRUE(*all == data);
    EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(written);
    server.close();
    acceptor.wait_for(5s);
}

// Streams the acceptor abandons after their data arrived hand their share of
// the connection window back: more than the whole window is thrown away this
// way, and the connection still carries a fresh echo afterwards.
TEST(QuicTransfer, AbandonedStreamsGiveTheirConnectionCreditBack) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    constexpr int streams = 20;
    static_assert(streams * limits::quic_stream_window > limits::quic_connection_window);
    std::atomic<int> abandoned{0};

    auto acceptor = rt.spawn([](Endpoint ep, std::atomic<int>& abandoned) -> awaitable<void> {
        auto conn = co_await async_accept(ep, use_awaitable);
        if (!conn) co_return;
        for (int i = 0; i < streams; ++i) {
            auto bi = co_await async_accept_bi(*conn, use_awaitable);
            if (!bi) co_return ADD_FAILURE() << bi.error().text();
            // Let the stream's whole window arrive, then walk away from it.
            const bool full = co_await eventually(
                [&] { return endpoint_stats(ep).recv_buffered_bytes == limits::quic_stream_window; });
            EXPECT_TRUE(full) << "stream " << i;
            { BiStream dropped = std::move(*bi); }
            ++abandoned;
        }
        co_await echo_connection(*conn);
    }(server, abandoned));

    rt.run(
        [](Endpoint ep, Endpoint server, EndpointAddr to, std::atomic<int>& abandoned) -> awaitable<void> {
            auto conn = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
            if (!conn) co_return ADD_FAILURE() << conn.error().text();
            // More than the window and our send buffer together, so the write is
            // still waiting when the acceptor walks away.
            const auto big = pattern(4 * limits::quic_stream_window);
            for (int i = 0; i < streams; ++i) {
                auto bi = co_await async_open_bi(*conn, use_awaitable);
                if (!bi) co_return ADD_FAILURE() << bi.error().text();
                auto w = co_await async_write_all(bi->send, big, use_awaitable);
                // The acceptor stopped reading; its refusal reaches the writer.
                EXPECT_EQ(w ? StreamError::Kind::Cancelled : w.error().kind, StreamError::Kind::Stopped);
                // Nothing of the abandoned stream stays held at the acceptor.
                const bool released = co_await eventually(
                    [&] { return abandoned == i + 1 && endpoint_stats(server).recv_buffered_bytes == 0; });
                EXPECT_TRUE(released) << "stream " << i;
            }
            const auto data = pattern(2 * limits::quic_stream_window, 9);
            auto echoed = co_await echo_round(*conn, data);
            EXPECT_TRUE(echoed && *echoed == data) << (echoed ? "" : echoed.error());
        }(client, server, addr_of(server), abandoned),
        60s);
    server.close();
    acceptor.wait_for(5s);
}

// The peer may hold the full number of streams open at once; one more waits
// until a stream closes.
TEST(QuicTransfer, TwoHundredFiftySixStreamsAtOnce) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    constexpr std::size_t count = limits::quic_concurrent_streams;
    static_assert(count >= 256);

    std::atomic<bool> tried_one_more{false};
    auto acceptor = rt.spawn([](Endpoint ep, std::atomic<bool>& tried_one_more) -> awaitable<void> {
        auto conn = co_await async_accept(ep, use_awaitable);
        if (!conn) co_return;
        // Hold every stream until the dialler has tried to open one more.
        std::vector<BiStream> held;
        while (held.size() < count) {
            auto bi = co_await async_accept_bi(*conn, use_awaitable);
            if (!bi) co_return ADD_FAILURE() << bi.error().text();
            held.push_back(std::move(*bi));
        }
        co_await eventually([&] { return tried_one_more.load(); }, 20s);
        for (auto& bi : held) {
            auto body = co_await async_read_to_end(bi.recv, 64, use_awaitable);
            if (!body) co_return ADD_FAILURE() << body.error().text();
            co_await async_write_all(bi.send, *body, use_awaitable);
            co_await async_finish(bi.send, use_awaitable);
        }
        co_await echo_connection(*conn);
    }(server, tried_one_more));

    rt.run(
        [](Endpoint ep, EndpointAddr to, std::atomic<bool>& tried_one_more) -> awaitable<void> {
            auto conn = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
            if (!conn) co_return ADD_FAILURE() << conn.error().text();
            std::vector<BiStream> open;
            std::vector<Bytes> bodies;
            for (std::size_t i = 0; i < count; ++i) {
                auto bi = co_await async_open_bi(*conn, use_awaitable);
                if (!bi) co_return ADD_FAILURE() << bi.error().text();
                bodies.push_back(bytes_of("stream " + std::to_string(i)));
                co_await async_write_all(bi->send, bodies.back(), use_awaitable);
                co_await async_finish(bi->send, use_awaitable);
                open.push_back(std::move(*bi));
            }
            // One more cannot open while all of those are alive at the peer...
            asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
            auto extra = co_await (async_open_bi(*conn, use_awaitable) || t.async_wait(use_awaitable));
            EXPECT_EQ(extra.index(), 1u);
            tried_one_more = true;
            for (std::size_t i = 0; i < count; ++i) {
                auto back = co_await async_read_to_end(open[i].recv, 64, use_awaitable);
                EXPECT_EQ(back.value_or(Bytes{}), bodies[i]);
            }
            open.clear();
            // ...and can once they have closed.
            auto echoed = co_await echo_round(*conn, bytes_of("one more"));
            EXPECT_EQ(echoed.value_or(Bytes{}), bytes_of("one more"));
        }(client, addr_of(server), tried_one_more),
        60s);
    server.close();
    acceptor.wait_for(5s);
}

}  // namespace
}  // namespace vyn::net::quic::testing
