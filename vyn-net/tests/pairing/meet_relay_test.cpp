// A member's answer to a probe that came through the relay while its main
// endpoint's own allocation is away (a relay back from a restart hands each
// endpoint a new one in its own time): the answer waits, within a bound, for
// the allocation the joiner needs, and a probe that came straight is answered
// at once. Against coturn on loopback, one server for the main endpoint and
// one for the meet endpoint, so that one can go while the other carries.

#include <gtest/gtest.h>

#include <chrono>

#include "../quic/coturn.hpp"
#include "../quic/quic_harness.hpp"
#include "vyn/net/pairing/meet.hpp"
#include "vyn/net/quic/async.hpp"

namespace vyn::net {
namespace {

using quic::testing::Closer;
using quic::testing::Coturn;
using quic::testing::Runtime;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

quic::EndpointConfig with_relay(quic::EndpointConfig config, const Coturn& server) {
    config.relay = quic::TurnServer{server.addr, quic::testing::test_user, quic::testing::test_password};
    return config;
}

bool relay_held(const quic::Endpoint& ep) {
    return quic::endpoint_relay_state(ep).starts_with("relayed at ");
}

// The member's answer to one probe sent to `to`, and how long it took.
struct RelayedAnswer {
    std::expected<proto::EndpointAddr, std::string> addr = std::unexpected(std::string("no answer"));
    std::chrono::steady_clock::duration took{};
};

awaitable<RelayedAnswer> probe_relayed(quic::Endpoint from, proto::EndpointAddr to) {
    RelayedAnswer out;
    const auto start = std::chrono::steady_clock::now();
    auto conn = co_await quic::endpoint_connect(from, std::move(to), std::string(alpn_pair_meet), use_awaitable);
    if (!conn) co_return RelayedAnswer{std::unexpected(conn.error().text())};
    auto bi = co_await quic::async_open_bi(*conn, use_awaitable);
    if (!bi) co_return RelayedAnswer{std::unexpected(bi.error().text())};
    static constexpr std::array<std::uint8_t, 1> byte{meet_probe_byte};
    if (auto w = co_await quic::async_write_all(bi->send, byte, use_awaitable); !w)
        co_return RelayedAnswer{std::unexpected(w.error().text())};
    if (auto f = co_await quic::async_finish(bi->send, use_awaitable); !f)
        co_return RelayedAnswer{std::unexpected(f.error().text())};
    auto reply = co_await quic::async_read_to_end(bi->recv, 8192, use_awaitable);
    if (!reply) co_return RelayedAnswer{std::unexpected(reply.error().text())};
    out.took = std::chrono::steady_clock::now() - start;
    conn->close(0, "met");
    if (reply->size() < 4) co_return RelayedAnswer{std::unexpected(std::string("short reply")), out.took};
    auto addr = meet_reply_addr(std::span<const std::uint8_t>(reply->data() + 4, reply->size() - 4));
    if (!addr) co_return RelayedAnswer{std::unexpected(addr.error().text()), out.took};
    out.addr = std::move(*addr);
    co_return out;
}

awaitable<void> serve_relayed(quic::Endpoint meet, quic::Endpoint main, std::chrono::milliseconds wait) {
    auto read = [main] { return quic::endpoint_addr(main); };
    (void)co_await meet_serve_one(std::move(meet), std::function<proto::EndpointAddr()>(read), main, wait);
}

struct MeetRelay : ::testing::Test {
    Coturn main_relay, meet_relay;
    Runtime rt;
    Closer closer;
    quic::Endpoint main, meet, joiner;

    void SetUp() override {
        ASSERT_TRUE(main_relay.process.valid() && meet_relay.process.valid()) << "coturn did not start";
        main = quic::testing::bind_endpoint(
            rt.io, with_relay(quic::testing::config_for(proto::signing_key_generate()), main_relay));
        meet = quic::testing::bind_endpoint(
            rt.io, with_relay(quic::testing::config_for(proto::signing_key_generate(), {std::string(alpn_pair_meet)}), meet_relay));
        joiner = quic::testing::bind_endpoint(
            rt.io, with_relay(quic::testing::config_for(proto::signing_key_generate()), meet_relay));
        closer.endpoints = {main, meet, joiner};
        ASSERT_TRUE(rt.run(quic::testing::eventually(
            [&] { return relay_held(main) && relay_held(meet) && relay_held(joiner); }, 10000ms)));
        // The main endpoint's relay goes, the meet endpoint's stays.
        main_relay.stop();
        ASSERT_TRUE(rt.run(quic::testing::eventually(
                               [&] { return quic::endpoint_relay_state(main).starts_with("lost: "); }, 45000ms),
                           60s))
            << quic::endpoint_relay_state(main);
    }

    // The meet endpoint as a joiner behind a NAT knows it: by its relayed address alone.
    proto::EndpointAddr meet_by_relay() const {
        const auto record = quic::endpoint_addr(meet);
        return proto::EndpointAddr{record.id, {}, record.relays};
    }
    proto::EndpointAddr meet_direct() const {
        return proto::EndpointAddr{quic::endpoint_public_key(meet), quic::endpoint_local_addrs(meet)};
    }
};

TEST_F(MeetRelay, AProbeThroughTheRelayIsAnsweredWithTheMainAllocationThatComesMeanwhile) {
    ASSERT_FALSE(meet_by_relay().relays.empty());
    rt.spawn(serve_relayed(meet, main, 20s));
    auto answer = asio::co_spawn(asio::make_strand(rt.io), probe_relayed(joiner, meet_by_relay()), asio::use_future);
    // The probe is in and waiting before the relay is back.
    ASSERT_EQ(answer.wait_for(1s), std::future_status::timeout) << "answered while the main relay was away";
    main_relay.start();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto got = answer.get();
    ASSERT_TRUE(got.addr) << got.addr.error();
    ASSERT_EQ(got.addr->relays.size(), 1u) << "the answer holds the main endpoint's new allocation";
    EXPECT_EQ("relayed at " + got.addr->relays[0], quic::endpoint_relay_state(main));
}

TEST_F(MeetRelay, AProbeThatCameStraightOrOutwaitedTheBoundIsAnsweredWithWhatThereIs) {
    // Straight from the same machine: answered at once, the relay or not.
    rt.spawn(serve_relayed(meet, main, 20s));
    auto straight = rt.run(probe_relayed(joiner, meet_direct()));
    ASSERT_TRUE(straight.addr) << straight.addr.error();
    EXPECT_TRUE(straight.addr->relays.empty());
    EXPECT_LT(straight.took, 5s) << "a probe that came straight waited for the relay";
    // Through the relay, with the main relay still away: the bound's answer.
    rt.spawn(serve_relayed(meet, main, 500ms));
    auto late = rt.run(probe_relayed(joiner, meet_by_relay()));
    ASSERT_TRUE(late.addr) << late.addr.error();
    EXPECT_TRUE(late.addr->relays.empty());
    EXPECT_GE(late.took, 450ms) << "answered without waiting";
    EXPECT_LT(late.took, 10s) << "waited past its bound";
}

}  // namespace
}  // namespace vyn::net
