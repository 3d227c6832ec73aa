// Two endpoints that know each other only by their relayed addresses talk
// QUIC through a real relay server (coturn on loopback): the handshake still
// proves each node's key, the streams carry their bytes, and the relay's loss
// and return show in the relay state and the record.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <vector>

#include "coturn.hpp"
#include "quic_harness.hpp"
#include "vyn/net/quic/async.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/quic/relay.hpp"

namespace vyn::net::quic::testing {
namespace {

EndpointConfig relayed_config(const proto::NodeSigningKey& key, const Coturn& server) {
    auto c = config_for(key);
    c.relay = TurnServer{server.addr, test_user, test_password};
    return c;
}

awaitable<std::expected<Connection, NetEndpointError>> dial_relays(Endpoint ep, EndpointAddr to) {
    co_return co_await endpoint_connect(ep, std::move(to), net_alpn, use_awaitable);
}

// Whether every thread of `pid` has stopped: kill(SIGSTOP) returns before the
// signal reaches a thread busy on another core, and what that thread still
// relays would answer the packets the test means to go unanswered.
bool all_threads_stopped(pid_t pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) return false;
        if (const char state = stat[close + 2]; state != 'T' && state != 't') return false;
    }
    return !ec;
}

bool relayed(const Endpoint& ep) {
    return endpoint_relay_state(ep).starts_with("relayed at turn://127.0.0.1:");
}

TEST(RelayPath, PeersKnownOnlyByTheirRelayedAddressesTalkThroughTheRelay) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Runtime rt;
    Closer closer;
    const auto key_a = proto::signing_key_generate(), key_b = proto::signing_key_generate();
    auto a = bind_endpoint(rt.io, relayed_config(key_a, server));
    auto b = bind_endpoint(rt.io, relayed_config(key_b, server));
    closer.endpoints = {a, b};
    ASSERT_TRUE(rt.run(eventually([&] { return relayed(a) && relayed(b); }, 10000ms)))
        << endpoint_relay_state(a) << " / " << endpoint_relay_state(b);
    const auto record = endpoint_addr(a);
    ASSERT_EQ(record.relays.size(), 1u);
    EXPECT_EQ("relayed at " + record.relays[0], endpoint_relay_state(a));
    rt.spawn(echo_server(a));

    // Only the relayed address: no direct address of a's is known to b.
    auto conn = rt.run(dial_relays(b, EndpointAddr{endpoint_public_key(a), {}, record.relays}));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(conn->remote_id(), endpoint_public_key(a)) << "the relay does not change who answers";
    const auto peer = connection_peer_addr(*conn);
    ASSERT_EQ(peer.addrs.size(), 1u);
    EXPECT_EQ(relay_entry(peer.addrs[0]), record.relays[0]) << "the path is the relayed one";
    EXPECT_TRUE(connection_relayed(*conn)) << "and the connection says so";
    const auto data = pattern(300'000, 7);
    auto echoed = rt.run(echo_round(*conn, data));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, data);

    // A dial of the wrong node at that address fails its handshake: the key
    // is still proved end to end.
    auto wrong =
        rt.run(dial_relays(b, EndpointAddr{proto::signing_key_generate().public_key(), {}, record.relays}));
    EXPECT_FALSE(wrong);
}

TEST(RelayPath, ARelayThatGoesAwayIsReportedAndComesBack) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Runtime rt;
    Closer closer;
    auto a = bind_endpoint(rt.io, relayed_config(proto::signing_key_generate(), server));
    closer.endpoints = {a};
    ASSERT_TRUE(rt.run(eventually([&] { return relayed(a); }, 10000ms))) << endpoint_relay_state(a);
    server.stop();
    const auto t0 = std::chrono::steady_clock::now();
    // At rest only the allocation's refresh goes to the relay (every 3 s):
    // noticed once it and the quick probe that follows it have gone
    // unanswered for three seconds.
    ASSERT_TRUE(
        rt.run(eventually([&] { return endpoint_relay_state(a).starts_with("lost: "); }, 45000ms), 60s))
        << endpoint_relay_state(a);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s) << "the refresh's silence counts within seconds";
    EXPECT_EQ(endpoint_relay_state(a), "lost: the relay " + server.addr.text() + " stopped answering");
    EXPECT_TRUE(endpoint_addr(a).relays.empty()) << "a lost relay is not advertised";
    server.start();
    ASSERT_TRUE(rt.run(eventually([&] { return relayed(a); }, 20000ms), 30s)) << endpoint_relay_state(a);
    EXPECT_EQ(endpoint_addr(a).relays.size(), 1u);
}

// The relay restarts while the endpoint sends nothing through it: the
// allocation it forgot is news only from the answer to the next refresh, and
// the peers that dial this endpoint meanwhile reach nothing at its old
// relayed address. So the refresh comes within seconds, not at the 20 s
// renewal of the permission.
TEST(RelayPath, ARelayThatRestartsWhileNothingIsSentIsNoticedInSeconds) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Runtime rt;
    Closer closer;
    auto a = bind_endpoint(rt.io, relayed_config(proto::signing_key_generate(), server));
    closer.endpoints = {a};
    ASSERT_TRUE(rt.run(eventually([&] { return relayed(a); }, 10000ms))) << endpoint_relay_state(a);
    const auto before = endpoint_relay_state(a);
    server.stop();
    server.start();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rt.run(eventually([&] { return relayed(a) && endpoint_relay_state(a) != before; }, 30000ms), 40s))
        << endpoint_relay_state(a);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << "a new allocation after the relay's restart took "
                                                        << endpoint_relay_state(a);
}

// The relay restarts under a connection through it: every allocation it held
// is gone. The first packets that go unanswered have the endpoint ask the
// relay at once, rather than at its next refresh (20 s) or once the peer has
// been silent for the whole bound; the connection ends, a new allocation
// follows, and the peer is handed back to be dialled again on it.
TEST(RelayPath, ARelayThatRestartsUnderAConnectionCostsSecondsNotARefresh) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Runtime rt;
    Closer closer;
    const auto key_a = proto::signing_key_generate(), key_b = proto::signing_key_generate();
    auto a = bind_endpoint(rt.io, relayed_config(key_a, server));
    auto b = bind_endpoint(rt.io, relayed_config(key_b, server));
    closer.endpoints = {a, b};
    ASSERT_TRUE(rt.run(eventually([&] { return relayed(a) && relayed(b); }, 10000ms)));
    std::mutex mu;
    std::vector<Endpoint::Moved> moved;
    b.on_moved([&](std::vector<Endpoint::Moved> m) {
        std::lock_guard lock(mu);
        moved.insert(moved.end(), m.begin(), m.end());
    });
    rt.spawn(echo_server(a));
    const auto record = endpoint_addr(a);
    auto conn = rt.run(dial_relays(b, EndpointAddr{endpoint_public_key(a), {}, record.relays}));
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(rt.run(echo_round(*conn, pattern(1000, 1))));
    const auto before = endpoint_relay_state(b);

    server.stop();
    server.start();
    const auto t0 = std::chrono::steady_clock::now();
    auto echoed = rt.run(echo_round(*conn, pattern(1000, 2)));
    EXPECT_FALSE(echoed) << "nothing goes through an allocation the relay forgot";
    ASSERT_TRUE(rt.run(eventually(
        [&] {
            std::lock_guard lock(mu);
            return !moved.empty() && relayed(b);
        },
        10000ms)))
        << endpoint_relay_state(b);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "asked at once, not at the next refresh";
    EXPECT_NE(endpoint_relay_state(b), before) << "a new allocation";
    std::lock_guard lock(mu);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].peer.id, endpoint_public_key(a));
    EXPECT_TRUE(moved[0].peer.addrs.empty());
    EXPECT_EQ(moved[0].peer.relays, record.relays) << "the peer, by the relayed address it was reached at";
    EXPECT_EQ(moved[0].alpn, net_alpn);
}

// The relay falls silent (frozen: it neither answers nor forgets) under a
// connection through it. The packets that go unanswered have the endpoint
// probe the relay, and its silence counts it lost within seconds, not after
// ten; once it answers again the allocation it kept is ours again, at the
// same relayed address, and the peer is handed back to be dialled on it.
TEST(RelayPath, ARelayThatFallsSilentIsLostInSecondsAndKeepsItsAddress) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Runtime rt;
    Closer closer;
    const auto key_a = proto::signing_key_generate(), key_b = proto::signing_key_generate();
    auto a = bind_endpoint(rt.io, relayed_config(key_a, server));
    auto b = bind_endpoint(rt.io, relayed_config(key_b, server));
    closer.endpoints = {a, b};
    ASSERT_TRUE(rt.run(eventually([&] { return relayed(a) && relayed(b); }, 10000ms)));
    std::mutex mu;
    std::vector<Endpoint::Moved> moved;
    b.on_moved([&](std::vector<Endpoint::Moved> m) {
        std::lock_guard lock(mu);
        moved.insert(moved.end(), m.begin(), m.end());
    });
    rt.spawn(echo_server(a));
    const auto record = endpoint_addr(a);
    auto conn = rt.run(dial_relays(b, EndpointAddr{endpoint_public_key(a), {}, record.relays}));
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(rt.run(echo_round(*conn, pattern(1000, 1))));
    const auto before = endpoint_relay_state(b);
    const auto before_relays = endpoint_addr(b).relays;

    ASSERT_EQ(::kill(server.process.pid(), SIGSTOP), 0);
    struct Thaw {
        Coturn& s;
        ~Thaw() { ::kill(s.process.pid(), SIGCONT); }
    } thaw{server};
    ASSERT_TRUE(rt.run(eventually([&] { return all_threads_stopped(server.process.pid()); }, 5000ms)));
    const auto t0 = std::chrono::steady_clock::now();
    auto stuck = rt.spawn([](Connection c) -> awaitable<void> { (void)co_await echo_round(c, pattern(1000, 2)); }(*conn));
    ASSERT_TRUE(rt.run(eventually([&] { return endpoint_relay_state(b).starts_with("lost: "); }, 15000ms), 20s))
        << endpoint_relay_state(b);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "a probe's silence counts, not ten seconds of it";
    EXPECT_EQ(endpoint_relay_state(b), "lost: the relay " + server.addr.text() + " stopped answering");
    EXPECT_TRUE(endpoint_addr(b).relays.empty()) << "a lost relay is not advertised";

    ::kill(server.process.pid(), SIGCONT);
    ASSERT_TRUE(rt.run(eventually(
        [&] {
            std::lock_guard lock(mu);
            return !moved.empty() && relayed(b);
        },
        10000ms)))
        << endpoint_relay_state(b);
    EXPECT_EQ(endpoint_relay_state(b), before) << "the allocation it kept, not a new one";
    EXPECT_EQ(endpoint_addr(b).relays, before_relays);
    std::lock_guard lock(mu);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].peer.id, endpoint_public_key(a));
    EXPECT_EQ(moved[0].peer.relays, record.relays);
}

TEST(RelayPath, AWrongPasswordIsReportedWithoutIt) {
    Coturn server;
    ASSERT_TRUE(server.process.valid());
    Runtime rt;
    Closer closer;
    auto c = config_for(proto::signing_key_generate());
    c.relay = TurnServer{server.addr, test_user, "wrong-secret"};
    auto a = bind_endpoint(rt.io, std::move(c));
    closer.endpoints = {a};
    ASSERT_TRUE(rt.run(eventually([&] { return endpoint_relay_state(a).starts_with("lost: "); }, 10000ms)))
        << endpoint_relay_state(a);
    EXPECT_EQ(endpoint_relay_state(a), "lost: the relay refused the credentials (401)");
    EXPECT_EQ(endpoint_relay_state(a).find("wrong-secret"), std::string::npos);
}


// A wait for the allocation that none will end: without a relay it ends at
// once; with one that never answers it ends at the endpoint's close or its
// cancel, not at its bound (a meet answer waiting on it would hold its step's
// responders past the step).
TEST(RelayPath, AWaitForTheAllocationEndsAtOnceWithoutARelayAndAtTheCloseOrCancel) {
    Runtime rt;
    Closer closer;
    auto bare = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto c = config_for(proto::signing_key_generate());
    c.relay = TurnServer{sys::SocketAddr::v4(127, 0, 0, 1, free_udp_port()), test_user, test_password};
    auto silent = bind_endpoint(rt.io, std::move(c));
    closer.endpoints = {bare, silent};
    const auto wait = [](const Endpoint& ep) -> awaitable<std::pair<bool, std::chrono::steady_clock::duration>> {
        const auto start = std::chrono::steady_clock::now();
        const bool held = co_await async_relay_wait(ep, 60s, use_awaitable);
        co_return std::pair{held, std::chrono::steady_clock::now() - start};
    };
    const auto none = rt.run(wait(bare));
    EXPECT_FALSE(none.first);
    EXPECT_LT(none.second, 1s) << "an endpoint with no relay waited";

    std::promise<bool> cancelled;
    auto cancelled_done = cancelled.get_future();
    const CancelOp op = endpoint_relay_wait(silent, 60s, [&](bool held) { cancelled.set_value(held); });
    ASSERT_EQ(cancelled_done.wait_for(300ms), std::future_status::timeout) << "ended with no allocation to wait for";
    op();
    ASSERT_EQ(cancelled_done.wait_for(5s), std::future_status::ready) << "the cancel did not end the wait";
    EXPECT_FALSE(cancelled_done.get());

    auto closing = asio::co_spawn(asio::make_strand(rt.io), wait(silent), asio::use_future);
    ASSERT_EQ(closing.wait_for(300ms), std::future_status::timeout);
    silent.close();
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready) << "the close did not end the wait";
    EXPECT_FALSE(closing.get().first);
}

}  // namespace
}  // namespace vyn::net::quic::testing
