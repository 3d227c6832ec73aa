// The accepting side's greeting: bytes it sends each client before the
// client has proven anything, held by the client as its own handshake
// completes; and the ends that take no greeting (builds from before them),
// with which neither side waits for one.
#include <gtest/gtest.h>

#include "quic_harness.hpp"
#include "vyn/net/quic/connect_early.hpp"

namespace vyn::net::quic::testing {
namespace {

auto greeted_connect(const Endpoint& ep, EndpointAddr to, std::string alpn) {
    return detail::async_op<std::expected<Connection, NetEndpointError>>(
        ep.context(), use_awaitable, [ep, to = std::move(to), alpn = std::move(alpn)](auto done) mutable {
            return endpoint_connect_early(ep, std::move(to), std::move(alpn), std::move(done));
        });
}

auto greeting_of(const Connection& conn) {
    return detail::async_op<std::optional<Bytes>>(
        conn.context(), use_awaitable, [conn](auto done) { return conn.read_greeting(std::move(done)); });
}

EndpointConfig greeter(bool greets, std::function<std::optional<Bytes>(std::string_view)> says) {
    auto c = config_for(proto::signing_key_generate(), {net_alpn, pair_alpn});
    c.transport.greetings = greets;
    c.greeting = std::move(says);
    return c;
}

TEST(QuicGreeting, WhatEachPairOfEndsSaysAndHears) {
    const auto hello = [](std::string_view alpn) -> std::optional<Bytes> {
        if (alpn != net_alpn) return std::nullopt;
        return bytes_of("nonce of the net protocol");
    };
    struct Case {
        const char* what;
        bool client_greets, server_greets;
        const char* alpn;
        std::optional<Bytes> heard;
    };
    const std::vector<Case> cases = {
        {"both ends greet", true, true, net_alpn, bytes_of("nonce of the net protocol")},
        {"the server has nothing to say for the protocol", true, true, pair_alpn, Bytes{}},
        {"the server takes no greetings", true, false, net_alpn, std::nullopt},
        {"the client takes no greetings", false, true, net_alpn, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt;
        auto server = bind_endpoint(rt.io, greeter(c.server_greets, hello));
        auto client = bind_endpoint(rt.io, greeter(c.client_greets, {}));
        Closer closer{{server, client}};
        auto accepted = asio::co_spawn(
            asio::make_strand(rt.io),
            [](Endpoint ep) -> awaitable<std::optional<Connection>> {
                co_return co_await async_accept(ep, use_awaitable);
            }(server),
            asio::use_future);
        // The client's connection is kept until the server has taken it.
        auto [dialed, heard] = rt.run(
            [](Endpoint ep, EndpointAddr to,
               std::string alpn) -> awaitable<std::pair<std::optional<Connection>, std::optional<Bytes>>> {
                auto conn = co_await greeted_connect(ep, to, alpn);
                if (!conn) {
                    ADD_FAILURE() << conn.error().text();
                    co_return std::pair{std::nullopt, std::nullopt};
                }
                auto greeting = co_await greeting_of(*conn);
                co_return std::pair{*conn, std::move(greeting)};
            }(client, addr_of(server), c.alpn),
            10s);
        EXPECT_EQ(heard, c.heard);
        ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
        auto conn = accepted.get();
        ASSERT_TRUE(conn.has_value());
        EXPECT_EQ(conn->greeting_sent(), c.heard) << "the server knows what it said";
    }
}

// The greeting goes with the server's handshake flight, made before the
// server has judged the client (so it must say nothing to a stranger), and
// the client has it without the server ever taking the connection.
TEST(QuicGreeting, TheGreetingGoesBeforeTheClientIsJudged) {
    Runtime rt;
    std::atomic<int> greeted{0}, greeted_when_judged{-1};
    auto server_config = greeter(true, [&](std::string_view) -> std::optional<Bytes> {
        ++greeted;
        return bytes_of("early");
    });
    server_config.client_filter = [&](const proto::NodePublicKey&) {
        greeted_when_judged = greeted.load();
        return true;
    };
    auto server = bind_endpoint(rt.io, std::move(server_config));
    auto client = bind_endpoint(rt.io, greeter(true, {}));
    Closer closer{{server, client}};
    auto accepted = asio::co_spawn(
        asio::make_strand(rt.io),
        [](Endpoint ep) -> awaitable<std::optional<Connection>> {
            co_return co_await async_accept(ep, use_awaitable);
        }(server),
        asio::use_future);
    auto [dialed, heard] = rt.run(
        [](Endpoint ep,
           EndpointAddr to) -> awaitable<std::pair<std::optional<Connection>, std::optional<Bytes>>> {
            auto conn = co_await greeted_connect(ep, to, net_alpn);
            if (!conn) co_return std::pair{std::nullopt, std::nullopt};
            auto greeting = co_await greeting_of(*conn);
            co_return std::pair{*conn, std::move(greeting)};
        }(client, addr_of(server)),
        10s);
    EXPECT_EQ(heard, bytes_of("early"));
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(greeted_when_judged.load(), 1) << "the greeting was made before the client was judged";
}

}  // namespace
}  // namespace vyn::net::quic::testing
