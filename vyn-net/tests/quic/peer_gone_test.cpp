// A peer that went without a word (killed, moved, cut off): a connection ends
// once what it sent has gone unanswered for the silence bound, while an idle
// one stays; one suspected of being left over (the peer connected anew) ends
// sooner unless the peer answers; a node back on its port ends what its peers still hold of its
// last run at their next packet (a stateless reset); and the port of the last
// run is taken again where it is free.

#include "quic_harness.hpp"
#include "vyn/sys/udp_datagram.hpp"

namespace vyn::net::quic::testing {
namespace {

awaitable<std::optional<Connection>> dial_via(Endpoint ep, EndpointAddr to) {
    auto conn = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
}

// Writes a line on a fresh stream and leaves it open: the bytes wait for the
// peer's acknowledgement.
awaitable<std::optional<BiStream>> poke(Connection conn) {
    auto bi = co_await async_open_bi(conn, use_awaitable);
    if (!bi) co_return std::nullopt;
    if (!co_await async_write_all(bi->send, bytes_of("anyone there?\n"), use_awaitable)) co_return std::nullopt;
    co_return std::move(*bi);
}

awaitable<std::optional<ConnectionError>> ended(Connection conn) {
    co_return co_await async_closed(conn, use_awaitable);
}

std::uint16_t port_of(const Endpoint& ep) {
    return endpoint_local_addrs(ep).front().port;
}

TEST(QuicPeerGone, UnansweredDataEndsTheConnectionWhileAnIdleOneStays) {
    Runtime rt;
    auto settings = quic_transport_settings();
    settings.peer_silence = 300ms;
    settings.keep_alive = 0ms;  // nothing is in flight unless the test sends it
    settings.initial_rtt = 20ms;
    auto server_config = config_for(proto::signing_key_generate());
    server_config.transport = settings;
    auto client_config = config_for(proto::signing_key_generate());
    client_config.transport = settings;
    auto server = bind_endpoint(rt.io, std::move(server_config));
    auto client = bind_endpoint(rt.io, std::move(client_config));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);
    LossyProxy proxy(rt.io, endpoint_local_addrs(server).front(), 0, 0, 1);

    auto conn = rt.run(dial_via(client, EndpointAddr{endpoint_public_key(server), {proxy.addr()}}));
    ASSERT_TRUE(conn);
    ASSERT_EQ(rt.run(echo_round(*conn, bytes_of("hello"))).value_or(Bytes{}), bytes_of("hello"));
    // The last acknowledgements of the exchange come in; then the path goes.
    rt.run(sleep_for(200ms));
    proxy.set_drop(1.0);
    rt.run(sleep_for(50ms));
    const auto heard = conn->heard_at();
    ASSERT_TRUE(heard);
    EXPECT_LE(*heard, std::chrono::steady_clock::now());
    // Nothing waits for the peer: silence alone ends nothing.
    rt.run(sleep_for(1000ms));
    EXPECT_EQ(conn->heard_at(), heard);

    auto held = rt.run(poke(*conn));
    ASSERT_TRUE(held);
    const auto poked = std::chrono::steady_clock::now();
    auto cause = rt.run(ended(*conn), 10s);
    const auto took = std::chrono::steady_clock::now() - poked;
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->kind, ConnectionError::Kind::TimedOut) << cause->text();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(conn->heard_at());
}

TEST(QuicPeerGone, ASuspectedConnectionEndsSoonUnansweredAndLivesOnAnswered) {
    Runtime rt;
    auto settings = quic_transport_settings();
    settings.peer_silence = 30s;
    settings.initial_rtt = 20ms;
    auto server_config = config_for(proto::signing_key_generate());
    server_config.transport = settings;
    auto client_config = config_for(proto::signing_key_generate());
    client_config.transport = settings;
    auto server = bind_endpoint(rt.io, std::move(server_config));
    auto client = bind_endpoint(rt.io, std::move(client_config));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);
    LossyProxy proxy(rt.io, endpoint_local_addrs(server).front(), 0, 0, 1);
    const EndpointAddr via{endpoint_public_key(server), {proxy.addr()}};

    // A live peer answers: the suspicion costs nothing.
    auto live = rt.run(dial_via(client, via));
    ASSERT_TRUE(live);
    live->suspect();
    EXPECT_EQ(rt.run(echo_round(*live, bytes_of("still here"))).value_or(Bytes{}), bytes_of("still here"));

    auto stale = rt.run(dial_via(client, via));
    ASSERT_TRUE(stale);
    proxy.set_drop(1.0);
    auto held = rt.run(poke(*stale));
    ASSERT_TRUE(held);
    rt.run(sleep_for(200ms));
    const auto suspected = std::chrono::steady_clock::now();
    stale->suspect();
    auto cause = rt.run(ended(*stale), 10s);
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->kind, ConnectionError::Kind::TimedOut) << cause->text();
    EXPECT_LT(std::chrono::steady_clock::now() - suspected, 2s);
}

TEST(QuicPeerGone, ANodeBackOnItsPortResetsWhatItsPeersHeldOfItsLastRun) {
    Runtime rt;
    // The silence bound is far off: only the reset can end the connection in time.
    auto settings = quic_transport_settings();
    settings.peer_silence = 30s;
    const auto key = proto::signing_key_generate();
    auto first_config = config_for(key);
    first_config.transport = settings;
    first_config.stable_resets = true;
    auto first = bind_endpoint(rt.io, std::move(first_config));
    const auto port = port_of(first);
    auto client_config = config_for(proto::signing_key_generate());
    client_config.transport = settings;
    auto client = bind_endpoint(rt.io, std::move(client_config));
    Closer closer{{client, first}};
    asio::co_spawn(rt.io, echo_server(first), asio::detached);
    LossyProxy proxy(rt.io, endpoint_local_addrs(first).front(), 0, 0, 1);
    auto conn = rt.run(dial_via(client, EndpointAddr{key.public_key(), {proxy.addr()}}));
    ASSERT_TRUE(conn);
    ASSERT_EQ(rt.run(echo_round(*conn, bytes_of("hello"))).value_or(Bytes{}), bytes_of("hello"));

    // The node dies: its close never reaches the client.
    proxy.set_drop(1.0);
    first.close();
    ASSERT_TRUE(rt.run(eventually([&] { return sys::udp_bind(sys::SocketAddr::v4(127, 0, 0, 1, port)).has_value(); })));
    auto again_config = config_for(key);
    again_config.transport = settings;
    again_config.stable_resets = true;
    again_config.preferred_port = port;
    auto again = bind_endpoint(rt.io, std::move(again_config));
    closer.endpoints.push_back(again);
    ASSERT_EQ(port_of(again), port);
    proxy.set_drop(0);
    const auto opened = std::chrono::steady_clock::now();

    // The client's next packet meets the reset: the poke's, or one it had due
    // already (an acknowledgement, a probe for what the cut swallowed), which
    // may end the connection before the poke is even written.
    auto held = rt.run(poke(*conn));
    auto cause = rt.run(ended(*conn), 10s);
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->kind, ConnectionError::Kind::Reset) << cause->text();
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 2s);
    // The node is reached again on a connection of its own.
    auto fresh = rt.run(dial_via(client, EndpointAddr{key.public_key(), {proxy.addr()}}));
    EXPECT_TRUE(fresh);
}

TEST(QuicPeerGone, ThePreferredPortIsTakenWhereFreeAndGivenUpWhereNot) {
    Runtime rt;
    auto holder = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    const auto taken = port_of(holder);
    auto config = config_for(proto::signing_key_generate());
    config.preferred_port = taken;
    auto beside = bind_endpoint(rt.io, std::move(config));
    Closer closer{{holder, beside}};
    EXPECT_NE(port_of(beside), taken);
    EXPECT_NE(port_of(beside), 0);
    // A port given outright is no preference: it is bound or the bind fails.
    auto fixed = config_for(proto::signing_key_generate());
    fixed.local_addrs = {sys::SocketAddr::v4(127, 0, 0, 1, taken)};
    fixed.preferred_port = port_of(beside);
    EXPECT_FALSE(endpoint_bind_local(rt.io, std::move(fixed)));
}

}  // namespace
}  // namespace vyn::net::quic::testing
