// What strangers can make an endpoint hold: datagrams from nobody (random
// bytes, bytes shaped like the first packet of a connection or like a packet
// of one that does not exist) are dropped without a trace, and inbound
// connections nobody accepts stop at their bound.

#include <asio/ip/udp.hpp>

#include <future>
#include <mutex>
#include <random>

#include "quic_harness.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::quic::testing {
namespace {

Bytes junk(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    const int shape = std::uniform_int_distribution<int>(0, 2)(rng);
    Bytes d;
    if (shape == 0) {
        d.resize(std::uniform_int_distribution<std::size_t>(1, 1500)(rng));
        for (auto& b : d)
            b = static_cast<std::uint8_t>(byte(rng));
        return d;
    }
    if (shape == 1) {
        // A long header, version 1, type Initial, plausible ids, padded to the
        // size a client's first datagram must have; the payload is noise.
        d = {static_cast<std::uint8_t>(0xC0 | (byte(rng) & 0x0F)), 0, 0, 0, 1};
        const auto dcid = std::uniform_int_distribution<int>(8, 20)(rng);
        d.push_back(static_cast<std::uint8_t>(dcid));
        for (int i = 0; i < dcid; ++i)
            d.push_back(static_cast<std::uint8_t>(byte(rng)));
        d.push_back(8);
        for (int i = 0; i < 8; ++i)
            d.push_back(static_cast<std::uint8_t>(byte(rng)));
        d.push_back(0);  // no token
        d.push_back(0x44);
        d.push_back(0xA0);  // length 1184
        while (d.size() < 1200)
            d.push_back(static_cast<std::uint8_t>(byte(rng)));
        return d;
    }
    // A short header naming a connection id nobody issued.
    d.resize(std::uniform_int_distribution<std::size_t>(21, 1400)(rng));
    for (auto& b : d)
        b = static_cast<std::uint8_t>(byte(rng));
    d[0] = static_cast<std::uint8_t>(0x40 | (d[0] & 0x3F));
    return d;
}

TEST(QuicHostilePeers, JunkIsDroppedAndRealPeersStillGetThrough) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);

    asio::ip::udp::socket sender(rt.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), *endpoint_bound_port(server));
    std::mt19937 rng(1234);
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i) {
        sender.send_to(asio::buffer(junk(rng)), target);
        if (i % 100 == 99) std::this_thread::sleep_for(2ms);  // stay inside the socket's buffer
    }

    // Junk shaped like a first packet costs a connection attempt that fails at
    // once; none of them stays behind holding a place.
    EXPECT_TRUE(rt.run(eventually([&] { return endpoint_stats(server).connections == 0; }, 10s)));
    EXPECT_GT(endpoint_stats(server).handshakes_failed, 0u);

    auto echoed = rt.run([](Endpoint ep, EndpointAddr to) -> awaitable<std::expected<Bytes, std::string>> {
        auto conn = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
        if (!conn) co_return std::unexpected(conn.error().text());
        co_return co_await echo_round(*conn, pattern(100'000));
    }(client, addr_of(server)));
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_EQ(*echoed, pattern(100'000));

    const auto stats = endpoint_stats(server);
    EXPECT_EQ(stats.handshakes_completed, 1u);
    EXPECT_GE(stats.datagrams_dropped, static_cast<std::uint64_t>(count / 2));
    EXPECT_LE(stats.connections, 1u);
    EXPECT_EQ(stats.stream_bytes_received, 100'000u);
}

// Connections through their handshake that nobody accepts wait in a bounded
// queue; past it, new handshakes are not answered until one is taken.
TEST(QuicHostilePeers, UnacceptedConnectionsStopAtTheirBound) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client_config = config_for(proto::signing_key_generate());
    // The dialler resends a refused first packet after a few assumed RTTs; a
    // short one keeps the wait for room brief.
    client_config.transport.initial_rtt = 20ms;
    auto client = bind_endpoint(rt.io, std::move(client_config));
    Closer closer{{server, client}};
    constexpr std::size_t bound = proto::limits::quic_pending_inbound;
    constexpr std::size_t extra = 4;

    std::mutex lock;
    std::size_t connected = 0;
    std::vector<Connection> held;
    std::vector<CancelOp> cancels;
    for (std::size_t i = 0; i < bound + extra; ++i)
        cancels.push_back(client.connect(addr_of(server), net_alpn, [&](std::expected<Connection, NetEndpointError> r) {
            std::lock_guard g(lock);
            if (r) {
                ++connected;
                held.push_back(*r);
            }
        }));
    EXPECT_TRUE(rt.run(eventually(
        [&] {
            std::lock_guard g(lock);
            return connected == bound;
        },
        30s)));
    rt.run(sleep_for(300ms));
    {
        std::lock_guard g(lock);
        EXPECT_EQ(connected, bound);
    }
    EXPECT_EQ(endpoint_stats(server).connections, bound);

    // Taking one makes room: a waiting dialler's next attempt gets through.
    auto one = rt.run([](Endpoint ep) -> awaitable<std::optional<Connection>> {
        co_return co_await async_accept(ep, use_awaitable);
    }(server));
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(rt.run(eventually(
        [&] {
            std::lock_guard g(lock);
            return connected == bound + 1;
        },
        10s)));
    for (auto& c : cancels) c();
}

}  // namespace
}  // namespace vyn::net::quic::testing
