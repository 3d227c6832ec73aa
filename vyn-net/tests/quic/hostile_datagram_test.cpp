// Datagrams from nobody: random bytes, and bytes shaped like the first packet
// of a connection or like a packet of one that does not exist. The endpoint
// drops them, holds at most its bound of half-open connections for them, and
// goes on serving a real peer.

#include <asio/ip/udp.hpp>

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

TEST(QuicHostileDatagrams, JunkIsDroppedAndRealPeersStillGetThrough) {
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
    EXPECT_LE(stats.connections, proto::limits::quic_pending_inbound + 1);
    EXPECT_EQ(stats.stream_bytes_received, 100'000u);
}

}  // namespace
}  // namespace vyn::net::quic::testing
