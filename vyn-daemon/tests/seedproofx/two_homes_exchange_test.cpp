// Two nodes with homes of their own run the seed-proof exchange with the
// daemon's seed source and hooks, over an in-memory stream pair and over two
// QUIC endpoints on 127.0.0.1: what each result holds, and what each home's
// roster.json and subnet.json hold afterwards.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

#include "vyn/daemon/seedproofx/seed_proof_wiring.hpp"
#include "vyn/net/quic/async.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/net/memory_stream.hpp"

namespace vyn::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::set<std::string>;
using test_support::TempDir;

class Runtime {
  public:
    Runtime() : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        guard_.reset();
        for (auto& t : threads_)
            t.join();
        // The hook pool lets go of this context's executor after its last answer.
        net::seed_proof_pool_calls_wait(io);
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

struct Node {
    fs::path home;
    proto::NodeSigningKey key;
    std::string hex;
};

Node node_in(const fs::path& home) {
    auto key = store::node_key_load_or_create_at(store::node_key_path_in(home));
    if (!key) throw std::runtime_error("no node key");
    return Node{home, *key, proto::public_key_hex(key->public_key())};
}

store::SubnetRecord subnet_record(std::string name, char seed, std::uint64_t epoch,
                                  std::optional<char> previous = std::nullopt) {
    store::SubnetRecord r;
    r.name = std::move(name);
    r.seed_hex = std::string(40, seed);
    r.epoch = epoch;
    if (previous) r.prev_seed_hex = std::string(40, *previous);
    r.created = "1";
    return r;
}

void write_subnets(const Node& n, std::vector<store::SubnetRecord> records) {
    ASSERT_TRUE(
        store::subnet_store_write(store::SubnetStore{std::move(records)}, store::subnet_path_in(n.home)));
}

void add_to_roster(const Node& n, const Node& member, std::string subnet, bool tombstoned = false) {
    ASSERT_TRUE(store::roster_store_update_at(store::roster_path_in(n.home), [&](store::RosterStore& r) {
        store::roster_upsert(r, subnet, member.hex, "", "", std::nullopt, "1", 1);
        if (tombstoned) store::roster_add_tombstone(r, subnet, member.hex, "2");
        return true;
    }));
}

store::RosterStore roster_of(const Node& n) {
    return store::roster_store_load_at(store::roster_path_in(n.home));
}

store::SubnetRecord subnet_of(const Node& n, std::string_view name) {
    auto store = store::subnet_store_read(store::subnet_path_in(n.home));
    auto* r = store::subnet_store_find(store, name);
    if (!r) throw std::runtime_error("no such subnet");
    return *r;
}

// A made-up address record for a node, for the in-memory runs.
store::RosterAddress address_of(const Node& n, std::uint16_t port) {
    proto::EndpointAddr addr{n.key.public_key(), {sys::SocketAddr::v4(127, 0, 0, 1, port)}};
    return proto::endpoint_addr_to_json(addr);
}

enum class Transport { Memory, Quic };

struct Outcome {
    net::ProofResult a, b;  // A dials, B accepts
    store::RosterAddress a_addr, b_addr;
};

// A connection from `from` to `to`: the dialed end and the accepted end.
asio::awaitable<std::pair<net::quic::Connection, net::quic::Connection>> connect_pair(
    net::quic::Endpoint from, net::quic::Endpoint to) {
    net::quic::EndpointAddr addr{net::quic::endpoint_public_key(to), net::quic::endpoint_local_addrs(to)};
    auto dialed = co_await net::quic::endpoint_connect(from, addr, "vyn-core/net/0", asio::use_awaitable);
    if (!dialed) throw std::runtime_error(dialed.error().text());
    auto accepted = co_await net::quic::async_accept(to, asio::use_awaitable);
    if (!accepted) throw std::runtime_error("no connection accepted");
    co_return std::pair{*dialed, *accepted};
}

// One exchange between the two homes with the daemon's own source and hooks.
Outcome exchange(Transport transport, const Node& a, const Node& b) {
    Runtime rt;
    testing::net::ResultSlot<net::ProofResult> ra, rb;
    Outcome out;
    if (transport == Transport::Memory) {
        out.a_addr = address_of(a, 4001);
        out.b_addr = address_of(b, 4002);
        auto [sa, sb] = testing::net::memory_stream_pair(rt.io);
        net::seed_proof_exchange_on(std::move(sa), a.key.public_key(), b.key.public_key(),
                                    net::ProofRole::Dialer, seed_source_new_in(a.home)(),
                                    seed_proof_hooks_new_in(a.home), out.a_addr, net::ProofPhase(),
                                    ra.handler());
        net::seed_proof_exchange_on(std::move(sb), b.key.public_key(), a.key.public_key(),
                                    net::ProofRole::Acceptor, seed_source_new_in(b.home)(),
                                    seed_proof_hooks_new_in(b.home), out.b_addr, net::ProofPhase(),
                                    rb.handler());
        out.a = ra.wait();
        out.b = rb.wait();
        return out;
    }
    auto bind = [&](const Node& n) {
        net::quic::EndpointConfig c;
        c.secret = n.key.seed();
        c.alpns = {"vyn-core/net/0"};
        c.local_addrs = {sys::SocketAddr::v4(127, 0, 0, 1, 0)};
        auto ep = net::quic::endpoint_bind_local(rt.io, std::move(c));
        if (!ep) throw std::runtime_error(ep.error().text());
        return *ep;
    };
    net::quic::Endpoint ea = bind(a), eb = bind(b);
    out.a_addr = proto::endpoint_addr_to_json(
        net::quic::EndpointAddr{a.key.public_key(), net::quic::endpoint_local_addrs(ea)});
    out.b_addr = proto::endpoint_addr_to_json(
        net::quic::EndpointAddr{b.key.public_key(), net::quic::endpoint_local_addrs(eb)});
    auto connected = asio::co_spawn(asio::make_strand(rt.io), connect_pair(ea, eb), asio::use_future);
    if (connected.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no connection");
    auto [dialed, accepted] = connected.get();
    net::seed_proof_exchange(dialed, a.key.public_key(), net::ProofRole::Dialer, seed_source_new_in(a.home)(),
                             seed_proof_hooks_new_in(a.home), out.a_addr, net::ProofPhase(), ra.handler());
    net::seed_proof_exchange(accepted, b.key.public_key(), net::ProofRole::Acceptor,
                             seed_source_new_in(b.home)(), seed_proof_hooks_new_in(b.home), out.b_addr,
                             net::ProofPhase(), rb.handler());
    out.a = ra.wait();
    out.b = rb.wait();
    ea.close();
    eb.close();
    return out;
}

class TwoHomes : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        a = node_in(dir.path / "a");
        b = node_in(dir.path / "b");
    }

    TempDir dir;
    Node a{{}, proto::signing_key_generate(), {}}, b{{}, proto::signing_key_generate(), {}};
};

TEST_P(TwoHomes, ASharedSubnetIsProvenAndEachRosterGainsTheOthersRow) {
    write_subnets(a, {subnet_record("lab", '4', 4)});
    write_subnets(b, {subnet_record("lab", '4', 4)});
    const Outcome r = exchange(GetParam(), a, b);
    EXPECT_EQ(r.a, Names{"lab"});
    EXPECT_EQ(r.b, Names{"lab"});

    const store::RosterStore roster_a = roster_of(a), roster_b = roster_of(b);
    const auto* b_in_a = store::roster_find(roster_a, "lab", b.hex);
    const auto* a_in_b = store::roster_find(roster_b, "lab", a.hex);
    ASSERT_TRUE(b_in_a);
    ASSERT_TRUE(a_in_b);
    EXPECT_EQ(b_in_a->address, r.b_addr) << "with the address the other side advertised";
    EXPECT_EQ(a_in_b->address, r.a_addr);
    EXPECT_EQ(b_in_a->lease_epoch, 1u);
    // Each side also learned where the other is.
    EXPECT_EQ(store::peer_addr_get(store::peer_addr_store_read(store::peer_addrs_path_in(a.home)), b.hex),
              r.b_addr);
}

TEST_P(TwoHomes, ALaggingMemberLeavesWithTheRotatedSeed) {
    // A rotated lab from seed '4' (epoch 4) to '5' (epoch 5); B missed it and is in A's roster.
    write_subnets(a, {subnet_record("lab", '5', 5, '4')});
    write_subnets(b, {subnet_record("lab", '4', 4)});
    add_to_roster(a, b, "lab");
    const Outcome r = exchange(GetParam(), a, b);
    EXPECT_EQ(r.a, Names{}) << "A admits B with no proven subnet";
    EXPECT_EQ(r.b, Names{"lab"});
    const auto lab = subnet_of(b, "lab");
    EXPECT_EQ(lab.seed_hex, std::string(40, '5'));
    EXPECT_EQ(lab.epoch, 5u);
    EXPECT_EQ(lab.prev_seed_hex, std::string(40, '4'));

    // The next exchange proves the current seed on both sides.
    const Outcome again = exchange(GetParam(), a, b);
    EXPECT_EQ(again.a, Names{"lab"});
    EXPECT_EQ(again.b, Names{"lab"});
}

TEST_P(TwoHomes, ALaggingPeerMissingFromTheRosterIsRejected) {
    write_subnets(a, {subnet_record("lab", '5', 5, '4')});
    write_subnets(b, {subnet_record("lab", '4', 4)});
    const Outcome r = exchange(GetParam(), a, b);
    EXPECT_EQ(r.a, std::nullopt);
    EXPECT_EQ(subnet_of(b, "lab").epoch, 4u) << "no seed goes to a peer that was not admitted";
}

TEST_P(TwoHomes, ATombstonedPeerIsRejectedDespiteTheCurrentSeed) {
    write_subnets(a, {subnet_record("lab", '4', 4)});
    write_subnets(b, {subnet_record("lab", '4', 4)});
    add_to_roster(a, b, "lab", /*tombstoned=*/true);
    const Outcome r = exchange(GetParam(), a, b);
    EXPECT_EQ(r.a, std::nullopt);
    EXPECT_FALSE(store::roster_find(roster_of(b), "lab", a.hex)) << "B was not sent A's rows";
}

TEST_P(TwoHomes, NoCommonSubnetProvesNothing) {
    write_subnets(a, {subnet_record("lab", '4', 4)});
    write_subnets(b, {subnet_record("ops", '4', 4)});
    const Outcome r = exchange(GetParam(), a, b);
    EXPECT_EQ(r.a, std::nullopt);
    EXPECT_EQ(r.b, std::nullopt);
    EXPECT_TRUE(roster_of(a).members.empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, TwoHomes, ::testing::Values(Transport::Memory, Transport::Quic),
                         [](const auto& info) {
                             return info.param == Transport::Memory ? "Memory" : "Quic";
                         });

}  // namespace
}  // namespace vyn::daemon
