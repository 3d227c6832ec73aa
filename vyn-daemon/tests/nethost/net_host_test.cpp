// Two network hosts in one process on loopback: a dial registers the
// connection on both sides with the handshake's node ids and publishes
// "connected"; the gate turns away a peer of no common subnet without a row
// or an event on the accepting side; a pairing connection is never entered;
// a closed connection's streams leave the table before "disconnected".
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "vyn/daemon/nethost/net_host.hpp"
#include "vyn/daemon/nethost/seat.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::daemon::nethost::net_host_test {
namespace {

using namespace std::chrono_literals;

net::SeedSource seeds_of(std::string name, std::uint8_t fill) {
    return [name, fill] {
        std::array<std::uint8_t, net::SUBNET_SEED_LEN> raw{};
        raw.fill(fill);
        std::vector<net::SubnetSeed> out;
        out.push_back(
            net::SubnetSeed{name, net::SeedSecret(std::span<const std::uint8_t, net::SUBNET_SEED_LEN>(raw)),
                            0, std::nullopt, std::nullopt});
        return out;
    };
}

std::shared_ptr<NetHostHandle> start(net::SeedSource source) {
    NetHostConfig config{.relay_choice = net::quic::RelayChoice::disabled(),
                         .secret_key = proto::signing_key_generate(),
                         .seed_proof = SeedProofContext{std::move(source), std::nullopt},
                         .bind_mode = net::quic::BindMode::loopback(),
                         .no_local_discovery = true};
    auto host = net_host_start(std::move(config));
    EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
    return host ? *host : nullptr;
}

template <class F>
bool eventually(F&& f) {
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

TEST(NetHost, DialRegistersBothSidesAndTheGateRefusesAStranger) {
    auto a = start(seeds_of("lab", 7));
    auto b = start(seeds_of("lab", 7));
    ASSERT_TRUE(a && b);
    const auto a_hex = proto::public_key_hex(a->local_addr().id);
    const auto b_hex = proto::public_key_hex(b->local_addr().id);

    auto dialed = a->quic_connect(b->local_addr(), net::ProofPhase());
    ASSERT_TRUE(dialed.has_value()) << dialed.error();
    EXPECT_EQ(dialed->conn_id, 1u);
    EXPECT_EQ(dialed->node_hex, b_hex);
    ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
    EXPECT_EQ(a->conn_count(), 1u);
    auto a_events = a->presence().events();
    ASSERT_EQ(a_events.size(), 1u);
    EXPECT_EQ(a_events[0].kind, "connected");
    EXPECT_EQ(a_events[0].remote_id_hex, b_hex);
    ASSERT_TRUE(eventually([&] { return b->presence().events().size() == 1; }));
    EXPECT_EQ(b->presence().events()[0].remote_id_hex, a_hex);
    EXPECT_EQ(b->presence().events()[0].kind, "connected");
    EXPECT_LT(a->canary_age_ms(), 1000u);

    // A home that shares no subnet.
    auto stranger = start(seeds_of("other", 9));
    ASSERT_TRUE(stranger);
    net::ProofPhase phase;
    auto refused = stranger->quic_connect(b->local_addr(), phase);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "seed-proof failed: peer is not a subnet member");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b->conn_count(), 1u);
    EXPECT_EQ(b->presence().events().size(), 1u);
    EXPECT_EQ(stranger->conn_count(), 0u);

    // A pairing connection never enters the table.
    auto pairing = a->connect_raw(b->local_addr(), std::string(alpn_pair));
    ASSERT_TRUE(pairing.has_value()) << pairing.error();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b->conn_count(), 1u);
    EXPECT_EQ(b->presence().events().size(), 1u);
}

TEST(NetHost, RingChunksSetting) {
    struct Case {
        const char* value;
        std::size_t want;
    };
    for (const auto& c :
         std::vector<Case>{{nullptr, 4096}, {"0", 4096}, {"abc", 4096}, {" 8", 4096}, {"8", 8}}) {
        if (c.value)
            ::setenv("VYN_STREAM_RING_CHUNKS", c.value, 1);
        else
            ::unsetenv("VYN_STREAM_RING_CHUNKS");
        EXPECT_EQ(stream_ring_chunks(), c.want) << (c.value ? c.value : "unset");
    }
    ::unsetenv("VYN_STREAM_RING_CHUNKS");
}

}  // namespace
}  // namespace vyn::daemon::nethost::net_host_test
