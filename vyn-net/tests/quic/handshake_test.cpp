// Who may connect to whom: both sides prove their node keys, the dialler gets
// only the id it dialled, the acceptor's filter and protocol list hold, and
// every refused handshake fails before a stream byte moves.

#include <asio/ip/udp.hpp>
#include <atomic>
#include <future>
#include <optional>

#include "quic_harness.hpp"
#include "vyn/net/quic/connect_early.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net::quic::testing {
namespace {

TEST(QuicHandshake, BothSidesLearnTheOthersProvenIdAndTheAgreedProtocol) {
    Runtime rt;
    const auto server_key = proto::signing_key_generate();
    const auto client_key = proto::signing_key_generate();
    auto server = bind_endpoint(rt.io, config_for(server_key, {net_alpn, pair_alpn}));
    auto client = bind_endpoint(rt.io, config_for(client_key));
    Closer closer{{server, client}};

    EXPECT_EQ(endpoint_public_key(server), server_key.public_key());
    EXPECT_EQ(endpoint_node_hex(server), proto::public_key_hex(server_key.public_key()));
    ASSERT_TRUE(endpoint_bound_port(server).has_value());
    EXPECT_NE(*endpoint_bound_port(server), 0);
    EXPECT_EQ(endpoint_local_addrs(server).front().port, *endpoint_bound_port(server));

    auto accepted = rt.spawn([](Endpoint ep, proto::NodePublicKey want) -> awaitable<void> {
        auto conn = co_await async_accept(ep, use_awaitable);
        if (!conn) co_return ADD_FAILURE() << "no connection";
        EXPECT_EQ(conn->remote_id(), want);
        EXPECT_EQ(conn->alpn(), pair_alpn);
        co_await echo_connection(*conn);
    }(server, client_key.public_key()));

    rt.run([](Endpoint ep, EndpointAddr to) -> awaitable<void> {
        auto conn = co_await endpoint_connect(ep, to, pair_alpn, use_awaitable);
        if (!conn) co_return ADD_FAILURE() << conn.error().text();
        EXPECT_EQ(conn->remote_id(), to.id);
        EXPECT_EQ(conn->alpn(), pair_alpn);
        const auto peer = connection_peer_addr(*conn);
        EXPECT_EQ(peer.id, to.id);
        EXPECT_EQ(peer.addrs, to.addrs);
        EXPECT_FALSE(connection_relayed(*conn)) << "no relay: the path is direct";
        auto echoed = co_await echo_round(*conn, bytes_of("hello over quic\n"));
        EXPECT_EQ(echoed.value_or(Bytes{}), bytes_of("hello over quic\n"));
    }(client, addr_of(server)));
    server.close();
    EXPECT_EQ(accepted.wait_for(5s), std::future_status::ready);
}

TEST(QuicHandshake, BindRefusesAnAddressInUseAndAnEmptyAddressList) {
    Runtime rt;
    const auto key = proto::signing_key_generate();
    auto first = bind_endpoint(rt.io, config_for(key));
    Closer closer{{first}};

    auto taken = config_for(key);
    taken.local_addrs = endpoint_local_addrs(first);
    auto second = endpoint_bind_local(rt.io, std::move(taken));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, NetEndpointError::Kind::Bind);
    EXPECT_EQ(second.error().text(), "endpoint bind failed: " + endpoint_local_addrs(first).front().text() +
                                         ": Address already in use");

    auto none = config_for(key);
    none.local_addrs.clear();
    auto third = endpoint_bind_local(rt.io, std::move(none));
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().text(), "endpoint bind failed: no local address to bind");
}

// Each refusal fails the dial with Connect, before either side could move a
// stream byte, and without waiting out the refused connection's drain.
TEST(QuicHandshake, RefusedPeersNeverGetAConnection) {
    enum class Fault {
        AcceptorHasNoProtocols,
        WrongId,
        FilterRefuses,
        NoClientCertificate,
        AlpnNotOffered,
        ServerEcdsa,
        ClientEcdsa,
        ImpostorClient,
        ImpostorServer
    };
    struct Case {
        const char* name;
        Fault fault;
        const char* expect;  // a part of the dialler's error text
    };
    const Case cases[] = {
        {"the dialled id is another node's", Fault::WrongId, "peer identity mismatch: dialled "},
        {"the acceptor's filter refuses the client", Fault::FilterRefuses,
         "peer refused our certificate (TLS alert 42, bad certificate)"},
        {"the client presents no certificate", Fault::NoClientCertificate,
         "peer requires a client certificate (TLS alert 116, certificate required)"},
        {"the acceptor offers no protocol at all", Fault::AcceptorHasNoProtocols, "alpn"},
        {"the client offers a protocol the acceptor lacks", Fault::AlpnNotOffered,
         "peer shares no alpn with us (TLS alert 120, no application protocol)"},
        {"the acceptor's certificate is not Ed25519", Fault::ServerEcdsa,
         "peer certificate is not an Ed25519 key"},
        {"the client's certificate is not Ed25519", Fault::ClientEcdsa,
         "peer refused our certificate (TLS alert 42"},
        {"the client presents another node's certificate without its key", Fault::ImpostorClient,
         "peer could not verify our handshake signature (TLS alert 51, decrypt error)"},
        {"the acceptor presents the dialled node's certificate without its key", Fault::ImpostorServer,
         "TLS handshake failed (TLS alert 51, decrypt error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        const auto server_key = proto::signing_key_generate();
        const auto client_key = proto::signing_key_generate();
        const auto victim_key = proto::signing_key_generate();
        auto victim = bind_endpoint(rt.io, config_for(victim_key));
        Closer keep_victim{{victim}};

        auto server_config = config_for(server_key);
        auto client_config = config_for(client_key);
        std::string alpn = net_alpn;
        auto dial_id = server_key.public_key();
        switch (c.fault) {
            case Fault::AcceptorHasNoProtocols:
                server_config.alpns.clear();
                break;
            case Fault::WrongId:
                dial_id = victim_key.public_key();
                break;
            case Fault::FilterRefuses:
                server_config.client_filter = [](const proto::NodePublicKey&) { return false; };
                break;
            case Fault::NoClientCertificate:
                client_config.fault.kind = IdentityFault::Kind::NoCertificate;
                break;
            case Fault::AlpnNotOffered:
                alpn = "vyn-core/net/9";
                break;
            case Fault::ServerEcdsa:
                server_config.fault.kind = IdentityFault::Kind::EcdsaCertificate;
                break;
            case Fault::ClientEcdsa:
                client_config.fault.kind = IdentityFault::Kind::EcdsaCertificate;
                break;
            case Fault::ImpostorClient:
                client_config.fault = {IdentityFault::Kind::ForeignCertificate,
                                       endpoint_certificate_der(victim)};
                break;
            case Fault::ImpostorServer:
                server_config.fault = {IdentityFault::Kind::ForeignCertificate,
                                       endpoint_certificate_der(victim)};
                dial_id = victim_key.public_key();
                break;
        }
        auto server = bind_endpoint(rt.io, std::move(server_config));
        auto client = bind_endpoint(rt.io, std::move(client_config));
        Closer closer{{server, client}};

        std::atomic<bool> accepted{false};
        auto acceptor = rt.spawn([](Endpoint ep, std::atomic<bool>& flag) -> awaitable<void> {
            if (auto conn = co_await async_accept(ep, use_awaitable)) {
                flag = true;
                // A wrongly admitted client would get its stream read here.
                co_await echo_connection(*conn);
            }
        }(server, accepted));

        const auto started = std::chrono::steady_clock::now();
        auto result = rt.run([](Endpoint ep, EndpointAddr to,
                                std::string alpn) -> awaitable<std::expected<Connection, NetEndpointError>> {
            auto conn = co_await endpoint_connect(ep, to, alpn, use_awaitable);
            if (conn) {
                // Try to get a byte across: it must not reach the acceptor.
                if (auto bi = co_await async_open_bi(*conn, use_awaitable)) {
                    const auto b = bytes_of("x");
                    co_await async_write_all(bi->send, b, use_awaitable);
                    co_await async_finish(bi->send, use_awaitable);
                }
            }
            co_return conn;
        }(client, EndpointAddr{dial_id, endpoint_local_addrs(server)}, alpn));

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, NetEndpointError::Kind::Connect);
        EXPECT_TRUE(result.error().text().starts_with("connect failed: ")) << result.error().text();
        EXPECT_NE(result.error().text().find(c.expect), std::string::npos) << result.error().text();
        // Refusals are answered at once, not after a time-out or a drain.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

        server.close();
        ASSERT_EQ(acceptor.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(accepted);
        for (const auto* ep : {&server, &client}) {
            const auto stats = endpoint_stats(*ep);
            EXPECT_EQ(stats.handshakes_completed, 0u);
            EXPECT_EQ(stats.stream_bytes_received, 0u);
        }
        EXPECT_GE(endpoint_stats(client).handshakes_failed, 1u);
    }
}

TEST(QuicHandshake, DiallingOneselfWorks) {
    Runtime rt;
    const auto key = proto::signing_key_generate();
    auto self = bind_endpoint(rt.io, config_for(key));
    Closer closer{{self}};
    asio::co_spawn(rt.io, echo_server(self), asio::detached);

    rt.run([](Endpoint ep) -> awaitable<void> {
        auto conn = co_await endpoint_connect(ep, addr_of(ep), net_alpn, use_awaitable);
        if (!conn) co_return ADD_FAILURE() << conn.error().text();
        EXPECT_EQ(conn->remote_id(), endpoint_public_key(ep));
        const auto data = pattern(300'000);
        auto echoed = co_await echo_round(*conn, data);
        EXPECT_TRUE(echoed && *echoed == data);
    }(self));
    // Both ends of that connection lived in this one endpoint.
    EXPECT_EQ(endpoint_stats(self).handshakes_completed, 2u);
}

TEST(QuicHandshake, TheFirstAddressToAnswerWins) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    // An address that takes datagrams and never answers.
    asio::ip::udp::socket silent(rt.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto silent_addr = sys::SocketAddr::v4(127, 0, 0, 1, silent.local_endpoint().port());
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);

    rt.run([](Endpoint ep, EndpointAddr to) -> awaitable<void> {
        auto conn = co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
        if (!conn) co_return ADD_FAILURE() << conn.error().text();
        EXPECT_EQ(connection_peer_addr(*conn).addrs, std::vector{to.addrs.back()});
        auto echoed = co_await echo_round(*conn, bytes_of("raced"));
        EXPECT_EQ(echoed.value_or(Bytes{}), bytes_of("raced"));
    }(client, EndpointAddr{endpoint_public_key(server),
                           {silent_addr, endpoint_local_addrs(server).front()}}));
    EXPECT_EQ(endpoint_stats(server).handshakes_completed, 1u);
}

TEST(QuicHandshake, ConnectFailsPlainlyWithoutAUsableAddress) {
    Runtime rt;
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{client}};
    const auto peer = proto::signing_key_generate().public_key();
    struct Case {
        EndpointAddr to;
        std::string alpn;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({EndpointAddr{peer, {}}, net_alpn,
                     "connect failed: no address to dial for " + proto::public_key_hex(peer)});
    auto v6 = *sys::parse_socket_addr("[::1]:4433");
    cases.push_back(
        {EndpointAddr{peer, {v6}}, net_alpn, "connect failed: no local socket can reach [::1]:4433"});
    cases.push_back(
        {EndpointAddr{peer, {sys::SocketAddr::v4(127, 0, 0, 1, 9)}}, "", "connect failed: no alpn given"});
    for (auto& c : cases) {
        auto r = rt.run([](Endpoint ep, EndpointAddr to,
                           std::string alpn) -> awaitable<std::expected<Connection, NetEndpointError>> {
            co_return co_await endpoint_connect(ep, to, alpn, use_awaitable);
        }(client, c.to, c.alpn));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(QuicHandshake, FiftyConnectionsAtOnce) {
    Runtime rt;
    auto server = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    asio::co_spawn(rt.io, echo_server(server), asio::detached);

    constexpr int count = 50;
    std::vector<std::future<std::expected<Connection, NetEndpointError>>> dials;
    for (int i = 0; i < count; ++i)
        dials.push_back(asio::co_spawn(
            asio::make_strand(rt.io),
            [](Endpoint ep, EndpointAddr to) -> awaitable<std::expected<Connection, NetEndpointError>> {
                co_return co_await endpoint_connect(ep, to, net_alpn, use_awaitable);
            }(client, addr_of(server)),
            asio::use_future));
    std::vector<Connection> conns;
    for (auto& d : dials) {
        ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
        auto c = d.get();
        ASSERT_TRUE(c.has_value()) << c.error().text();
        conns.push_back(*c);
    }
    // All fifty are open at the same time.
    EXPECT_EQ(endpoint_stats(server).connections, static_cast<std::uint64_t>(count));
    EXPECT_EQ(endpoint_stats(client).connections, static_cast<std::uint64_t>(count));

    std::vector<std::future<bool>> rounds;
    for (int i = 0; i < count; ++i)
        rounds.push_back(asio::co_spawn(
            asio::make_strand(rt.io),
            [](Connection conn, int i) -> awaitable<bool> {
                const auto data = pattern(64 * 1024, static_cast<std::uint8_t>(i));
                auto echoed = co_await echo_round(conn, data);
                co_return echoed&&* echoed == data;
            }(conns[static_cast<std::size_t>(i)], i),
            asio::use_future));
    for (auto& r : rounds) {
        ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(r.get());
    }
}

// An early connect, as the network host's dials make: handed out before the
// acceptor has judged our certificate, so the first bytes go out with our
// last handshake flight.
auto early_connect(const Endpoint& ep, EndpointAddr to, std::string alpn) {
    return detail::async_op<std::expected<Connection, NetEndpointError>>(
        ep.context(), use_awaitable, [ep, to = std::move(to), alpn = std::move(alpn)](auto done) mutable {
            return endpoint_connect_early(ep, std::move(to), std::move(alpn), std::move(done));
        });
}

TEST(QuicHandshake, AnEarlyConnectionCarriesItsFirstBytesToAnAcceptorThatAdmitsIt) {
    Runtime rt;
    const auto server_key = proto::signing_key_generate();
    auto server = bind_endpoint(rt.io, config_for(server_key));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    auto accepted = rt.spawn([](Endpoint ep) -> awaitable<void> {
        if (auto conn = co_await async_accept(ep, use_awaitable)) co_await echo_connection(*conn);
    }(server));
    rt.run([](Endpoint ep, EndpointAddr to) -> awaitable<void> {
        auto conn = co_await early_connect(ep, to, net_alpn);
        if (!conn) co_return ADD_FAILURE() << conn.error().text();
        EXPECT_EQ(conn->remote_id(), to.id);
        auto echoed = co_await echo_round(*conn, bytes_of("offer\n"));
        EXPECT_EQ(echoed.value_or(Bytes{}), bytes_of("offer\n"));
    }(client, addr_of(server)));
    server.close();
    EXPECT_EQ(accepted.wait_for(5s), std::future_status::ready);
}

// The connection an early connect hands out to an acceptor that refuses our
// certificate (the plain connect fails on it) carries nothing to the
// acceptor, and ends with the alert the plain connect fails with.
TEST(QuicHandshake, AnEarlyConnectionCarriesNothingToAnAcceptorThatRefusesIt) {
    Runtime rt;
    auto server_config = config_for(proto::signing_key_generate());
    server_config.client_filter = [](const proto::NodePublicKey&) { return false; };
    auto server = bind_endpoint(rt.io, std::move(server_config));
    auto client = bind_endpoint(rt.io, config_for(proto::signing_key_generate()));
    Closer closer{{server, client}};
    std::atomic<bool> accepted{false};
    auto acceptor = rt.spawn([](Endpoint ep, std::atomic<bool>& flag) -> awaitable<void> {
        if (auto conn = co_await async_accept(ep, use_awaitable)) {
            flag = true;
            co_await echo_connection(*conn);
        }
    }(server, accepted));

    auto ended = rt.run([](Endpoint ep, EndpointAddr to) -> awaitable<std::optional<ConnectionError>> {
        auto conn = co_await early_connect(ep, to, net_alpn);
        if (!conn) {
            ADD_FAILURE() << "not handed out before the acceptor's verdict: " << conn.error().text();
            co_return std::nullopt;
        }
        if (auto bi = co_await async_open_bi(*conn, use_awaitable)) {
            const auto b = bytes_of("x");
            co_await async_write_all(bi->send, b, use_awaitable);
            co_await async_finish(bi->send, use_awaitable);
        }
        co_return co_await async_closed(*conn, use_awaitable);
    }(client, addr_of(server)));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(handshake_refusal_text(*ended).value_or(ended->text()),
              "peer refused our certificate (TLS alert 42, bad certificate)");
    EXPECT_EQ(handshake_refusal_text(ConnectionError{ConnectionError::Kind::ClosedByPeer, 0x12a, ""}),
              std::nullopt);

    server.close();
    ASSERT_EQ(acceptor.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(endpoint_stats(server).stream_bytes_received, 0u);
}

}  // namespace
}  // namespace vyn::net::quic::testing
