// Network hosts in one process on loopback: a dial registers the connection
// on both sides with the handshake's node ids and publishes "connected"; the
// gate turns away a peer of no common subnet without a row or an event on the
// accepting side; a pairing connection is never entered; a closed
// connection's streams leave the table before "disconnected"; streams carry
// bytes and their end both over QUIC and to the node itself; a dial whose
// given address stays silent reaches the peer where its sources say it is.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quic/coturn.hpp"
#include "vyn/net/host/net_host.hpp"
#include "vyn/net/host/seat.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/udp_datagram.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::net::host::net_host_test {
namespace {

using namespace std::chrono_literals;

SeedSource seeds_of(std::string name, std::uint8_t fill) {
    return [name, fill] {
        std::array<std::uint8_t, SUBNET_SEED_LEN> raw{};
        raw.fill(fill);
        std::vector<SubnetSeed> out;
        out.push_back(SubnetSeed{name, SeedSecret(std::span<const std::uint8_t, SUBNET_SEED_LEN>(raw)), 0,
                                 std::nullopt, std::nullopt});
        return out;
    };
}

std::shared_ptr<NetHost> start(SeedSource source, quic::RelayChoice relay = quic::RelayChoice::disabled(),
                               std::optional<proto::NodeSigningKey> key = std::nullopt) {
    NetHostConfig config{.relay_choice = std::move(relay),
                         .secret_key = key ? *key : proto::signing_key_generate(),
                         .seed_proof = SeedProofContext{std::move(source), std::nullopt},
                         .bind_mode = quic::BindMode::loopback(),
                         .no_local_discovery = true,
                         .plugins = {}, .settings = {}};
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

// A stream's subscriber as the broker's client is one: what the stream
// brings is pushed to it as it comes, as a `vyn send` waiting for its answer.
class Subscriber : public SeatConn {
  public:
    bool write_event(const vyn::wire::Envelope& envelope) override {
        std::lock_guard lock(mu_);
        events_ += envelope.kind + " " + envelope.payload.dump() + "\n";
        return true;
    }
    void append_label(std::string_view) override {}
    void lifecycle_event(std::string_view, std::string_view) override {}
    std::uint64_t identity() const override { return 1; }
    std::string events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    mutable std::mutex mu_;
    std::string events_;
};

std::string drain_all(NetHost& host, std::uint64_t stream, bool& eof) {
    std::string all;
    eventually([&] {
        auto got = host.stream_drain(stream);
        // A stream the accepting side has not taken in yet is waited for; one
        // that leaves after its bytes came has ended.
        if (!got) return !all.empty();
        all += got->first;
        eof = got->second;
        return eof;
    });
    return all;
}

TEST(NetHost, DialRegistersBothSidesAndTheGateRefusesAStranger) {
    auto a = start(seeds_of("lab", 7));
    auto b = start(seeds_of("lab", 7));
    ASSERT_TRUE(a && b);
    const auto a_hex = proto::public_key_hex(a->local_addr().id);
    const auto b_hex = proto::public_key_hex(b->local_addr().id);

    ProofPhase dial_phase;
    auto dialed = a->quic_connect(b->local_addr(), dial_phase);
    ASSERT_TRUE(dialed.has_value()) << dialed.error();
    EXPECT_EQ(dialed->conn_id, 1u);
    EXPECT_EQ(dialed->node_hex, b_hex);
    ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
    EXPECT_EQ(a->conn_count(), 1u);
    auto a_events = a->presence().events();
    ASSERT_EQ(a_events.size(), 1u);
    EXPECT_EQ(a_events[0].kind, "connected");
    EXPECT_EQ(a_events[0].conn_id, 1u);
    EXPECT_EQ(a_events[0].remote_id_hex, b_hex);
    ASSERT_TRUE(eventually([&] { return b->presence().events().size() == 1; }));
    EXPECT_EQ(b->presence().events()[0].remote_id_hex, a_hex);
    EXPECT_EQ(b->presence().events()[0].kind, "connected");
    EXPECT_LT(a->canary_age_ms(), 1000u);
    EXPECT_EQ(a->active_dial_tasks(), 0u);

    // A second dial takes the next id.
    auto again = a->quic_connect(b->local_addr(), ProofPhase());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->conn_id, 2u);
    ASSERT_TRUE(eventually([&] { return b->conn_count() == 2; }));

    // A home that shares no subnet.
    auto stranger = start(seeds_of("other", 9));
    ASSERT_TRUE(stranger);
    auto refused = stranger->quic_connect(b->local_addr(), ProofPhase());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "seed-proof failed: peer is not a subnet member");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b->conn_count(), 2u);
    EXPECT_EQ(b->presence().events().size(), 2u);
    EXPECT_EQ(stranger->conn_count(), 0u);
    EXPECT_TRUE(stranger->presence().events().empty());

    // A pairing connection never enters the table. Without a member side it
    // is closed at once, so the dial may see the close before it completes.
    auto pairing = a->connect_raw(b->local_addr(), std::string(alpn_pair));
    if (!pairing) {
        EXPECT_TRUE(pairing.error().starts_with("connect failed: closed by peer: code 0")) << pairing.error();
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(b->conn_count(), 2u);
    EXPECT_EQ(b->presence().events().size(), 2u);

    // No other protocol is offered.
    EXPECT_FALSE(a->connect_raw(b->local_addr(), "vyn-core/other/0").has_value());
}

// A node that stops closes its endpoint, which tells each peer so: the peer
// holds it departed (the views show it offline at once, not once its rows
// and last contact have aged) until it connects again.
TEST(NetHost, APeerThatSaidGoodbyeIsDepartedUntilItConnectsAgain) {
    auto b = start(seeds_of("lab", 7));
    const auto key = proto::signing_key_generate();
    auto a = start(seeds_of("lab", 7), quic::RelayChoice::disabled(), key);
    ASSERT_TRUE(a && b);
    const auto a_hex = proto::public_key_hex(a->local_addr().id);
    ASSERT_TRUE(a->quic_connect(b->local_addr(), ProofPhase()).has_value());
    ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
    EXPECT_FALSE(b->status().departed);

    a->leave();
    ASSERT_TRUE(eventually([&] { return b->conn_count() == 0; }));
    EXPECT_EQ(b->status().departed, std::optional(std::vector<std::string>{a_hex}));
    a.reset();

    // Back under the same identity: connected, and departed no more.
    auto again = start(seeds_of("lab", 7), quic::RelayChoice::disabled(), key);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->quic_connect(b->local_addr(), ProofPhase()).has_value());
    ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
    EXPECT_FALSE(b->status().departed);
}

// A dial given an address that stays silent (a socket that takes every
// datagram and answers none) asks, once, where the peer is now: the
// directory of records discovery reads, or the node's stored records. Without
// that it waited out the whole 10 s bound and failed. Where no source knows
// another address, the dial keeps to its bound and dials nothing more.
TEST(NetHost, ASilentAddressIsLeftForWhereTheSourcesSayThePeerIsNow) {
    struct Case {
        const char* name;
        bool discovery;     // both hosts share a directory of records
        bool stored_live;   // the stored records name the live address
        bool reached;
    };
    const Case cases[] = {
        {"discovery", true, false, true},
        {"stored records", false, true, true},
        {"nothing fresher", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        auto silent = sys::udp_bind(sys::SocketAddr::v4(127, 0, 0, 1, 0));
        ASSERT_TRUE(silent.has_value());
        auto silent_addr = sys::udp_local_addr(silent->get());
        ASSERT_TRUE(silent_addr.has_value());
        auto host = [&](std::function<std::vector<quic::EndpointAddr>(const proto::NodePublicKey&)> sources) {
            quic::NetSettings settings;
            if (c.discovery) settings.discovery_dir = dir.path;
            NetHostConfig config{.relay_choice = quic::RelayChoice::disabled(),
                                 .secret_key = proto::signing_key_generate(),
                                 .seed_proof = SeedProofContext{seeds_of("lab", 7), std::nullopt},
                                 .bind_mode = quic::BindMode::loopback(),
                                 .no_local_discovery = true,
                                 .plugins = {}, .settings = settings};
            config.peer_addr_sources = std::move(sources);
            auto started = net_host_start(std::move(config));
            EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
            return started ? *started : nullptr;
        };
        auto b = host({});
        ASSERT_TRUE(b);
        const auto live = b->local_addr();
        std::atomic<int> asked{0};
        auto a = host([&](const proto::NodePublicKey& id) {
            ++asked;
            EXPECT_EQ(id, live.id);
            quic::EndpointAddr known{id, {*silent_addr}, {}};
            if (c.stored_live) known = live;
            return std::vector<quic::EndpointAddr>{known};
        });
        ASSERT_TRUE(a);
        if (!c.reached) a->set_quic_op_bound_ms(2'500);

        const auto started = std::chrono::steady_clock::now();
        auto dialed = a->dial(quic::EndpointAddr{live.id, {*silent_addr}, {}});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(asked.load(), 1);
        if (c.reached) {
            ASSERT_TRUE(dialed.has_value()) << dialed.error();
            EXPECT_EQ(dialed->node_hex, proto::public_key_hex(live.id));
            EXPECT_GE(took, proto::limits::dial_fresh_after);
            // Well within the 10 s the silent address alone took.
            EXPECT_LT(took, 8s);
            ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
        } else {
            ASSERT_FALSE(dialed.has_value());
            EXPECT_EQ(dialed.error(), quic_op_bound_message(2'500));
            EXPECT_GE(took, 2'500ms);
            EXPECT_EQ(b->conn_count(), 0u);
        }
    }
}

TEST(NetHost, PairingConnectionsGoToTheMemberSideNeverToTheTable) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    NetHostConfig config{.relay_choice = quic::RelayChoice::disabled(),
                         .secret_key = proto::signing_key_generate(),
                         .seed_proof = {},
                         .bind_mode = quic::BindMode::loopback(),
                         .no_local_discovery = true,
                         .plugins = {}, .settings = {}};
    const auto own = config.secret_key.public_key();
    // It lets the connection go at once (a ceremony would hold it no longer
    // than the host lives), so the dial may see it closed.
    config.plugins.pair_member = [calls, own](quic::Connection conn, const proto::NodePublicKey& key,
                                              std::shared_ptr<PairingLimiter> limiter) {
        if (conn.alpn() == alpn_pair && key == own && limiter) ++*calls;
    };
    auto member = net_host_start(std::move(config));
    ASSERT_TRUE(member.has_value()) << member.error();
    auto joiner = start(nullptr);
    ASSERT_TRUE(joiner);
    // Held, so that the dialer does not close it before the member takes it.
    auto pairing = joiner->connect_raw((*member)->local_addr(), std::string(alpn_pair));
    // The dial races both loopback addresses: one or two attempts arrive.
    ASSERT_TRUE(eventually([&] { return calls->load() >= 1; }));
    EXPECT_EQ((*member)->conn_count(), 0u);
    EXPECT_TRUE((*member)->presence().events().empty());
}

// Each connection's path, as status lists them.
std::vector<std::string> paths_of(const NetHost& host) {
    std::vector<std::string> out;
    for (const auto& p : host.status().peers.value_or(proto::Json::array())) out.push_back(p["path"]);
    return out;
}

TEST(NetHost, ADirectConnectionSupersedesTheRelayedOnesAndCarriesTheTraffic) {
    quic::testing::Coturn server;
    ASSERT_TRUE(server.process.valid()) << "turnserver did not start";
    auto relay = [&] {
        return quic::RelayChoice{quic::RelayChoice::Kind::Custom,
                                 std::make_shared<quic::RelayMap>(quic::RelayMap{
                                     {"turn:" + server.addr.text()}, quic::testing::test_user,
                                     quic::testing::test_password})};
    };
    auto a = start(seeds_of("lab", 7), relay());
    auto b = start(seeds_of("lab", 7), relay());
    ASSERT_TRUE(a && b);
    const auto before_relay = a->status().addr;
    // A relay that answers late (a loaded machine starts it slowly) is asked
    // again after a growing pause: 0.5 s, then 1, 2, 4 and 8 s.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return a->status().relay.value_or("").starts_with("relayed at") &&
                   b->status().relay.value_or("").starts_with("relayed at");
        },
        40s))
        << a->status().relay.value_or("") << " / " << b->status().relay.value_or("");
    // The relayed address joins the status's address once it is there, though
    // the status was asked for before (unless the relay was even quicker).
    ASSERT_FALSE(a->local_addr().relays.empty());
    EXPECT_EQ(a->status().addr, proto::endpoint_addr_to_json(a->local_addr())) << before_relay.dump();
    const auto b_hex = proto::public_key_hex(b->local_addr().id);
    auto only_relayed = [&](const NetHost& to) {
        auto addr = to.local_addr();
        addr.addrs.clear();
        return addr;
    };
    // A dial given both paths races them, and on a loaded machine the relay
    // may win: the direct connection is dialled at the direct addresses alone.
    auto only_direct = [&](const NetHost& to) {
        auto addr = to.local_addr();
        addr.relays.clear();
        return addr;
    };

    auto relayed = a->quic_connect(only_relayed(*b), ProofPhase());
    ASSERT_TRUE(relayed.has_value()) << relayed.error();
    ASSERT_EQ(paths_of(*a), std::vector<std::string>{"relayed"});
    ASSERT_TRUE(test_support::eventually([&] { return b->conn_count() == 1; }, 20s));

    // The direct one closes the relayed one on both sides.
    auto direct = a->quic_connect(only_direct(*b), ProofPhase());
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_TRUE(
        test_support::eventually([&] { return paths_of(*a) == std::vector<std::string>{"direct"}; }, 20s))
        << testing::PrintToString(paths_of(*a)) << " at a";
    EXPECT_TRUE(
        test_support::eventually([&] { return paths_of(*b) == std::vector<std::string>{"direct"}; }, 20s))
        << testing::PrintToString(paths_of(*b)) << " at b";
    ASSERT_EQ(a->live_conn(b_hex).value_or(Registered{}).conn_id, direct->conn_id);

    // A relayed one made while the direct one is up stays, but the direct
    // one, though heard from earlier, carries the traffic.
    auto late = a->quic_connect(only_relayed(*b), ProofPhase());
    ASSERT_TRUE(late.has_value()) << late.error();
    EXPECT_EQ(a->conn_count(), 2u);
    EXPECT_EQ(a->live_conn(b_hex).value_or(Registered{}).conn_id, direct->conn_id);
    EXPECT_TRUE(a->direct_conn(b_hex));
}

TEST(NetHost, WithoutASeedSourceEveryMainConnectionIsAdmitted) {
    auto a = start(nullptr);
    auto b = start(nullptr);
    ASSERT_TRUE(a && b);
    auto dialed = a->quic_connect(b->local_addr(), ProofPhase());
    ASSERT_TRUE(dialed.has_value()) << dialed.error();
    EXPECT_TRUE(eventually([&] { return b->conn_count() == 1; }));
}

// A membership a test ends by hand: the peer refused in every subnet once
// `left`, and the watch told when `end` says so.
struct HandMembership {
    std::atomic<bool> left{false};
    std::mutex mu;
    std::vector<std::function<void()>> told;

    void end(bool tell) {
        left = true;
        if (!tell) return;
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(mu);
            calls = told;
        }
        for (auto& call : calls)
            call();
    }
};

// A member of "lab" whose seed proof runs `hooks`.
std::shared_ptr<NetHost> start_hooked(SeedProofHooks hooks) {
    NetHostConfig config{.relay_choice = quic::RelayChoice::disabled(),
                         .secret_key = proto::signing_key_generate(),
                         .seed_proof = SeedProofContext{seeds_of("lab", 7), std::move(hooks)},
                         .bind_mode = quic::BindMode::loopback(),
                         .no_local_discovery = true,
                         .plugins = {}, .settings = {}};
    auto host = net_host_start(std::move(config));
    EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
    return host ? *host : nullptr;
}

std::shared_ptr<NetHost> start_member(const std::shared_ptr<HandMembership>& m) {
    SeedProofHooks hooks;
    hooks.peer_refused = [m](std::string_view, std::string_view) { return m->left.load(); };
    hooks.watch_refusals = [m](std::function<void()> changed) {
        std::lock_guard lock(m->mu);
        m->told.push_back(std::move(changed));
    };
    return start_hooked(std::move(hooks));
}

std::optional<std::uint64_t> last_connected(NetHost& host) {
    std::optional<std::uint64_t> id;
    for (const auto& e : host.presence().events())
        if (e.kind == "connected") id = e.conn_id;
    return id;
}

// A leave or a revocation ends the connections it no longer admits on both
// sides: at once when the membership says it changed, else at the next use.
// Before, a connection kept for reuse went on carrying both ways after the
// peer's subnet was gone.
TEST(NetHost, AConnectionTheMembershipNoLongerAdmitsEndsOnBothSides) {
    auto b = start(seeds_of("lab", 7));
    ASSERT_TRUE(b);
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "the watch tells" : "the next use finds it");
        auto m = std::make_shared<HandMembership>();
        auto a = start_member(m);
        ASSERT_TRUE(a);
        auto dialed = a->dial_reusing(b->local_addr());
        ASSERT_TRUE(dialed.has_value()) << dialed.error();
        ASSERT_TRUE(eventually([&] { return b->conn_count() == 1 && last_connected(*b); }));
        const auto b_conn = *last_connected(*b);
        ASSERT_TRUE(a->stream_open(dialed->conn_id, false).has_value());
        ASSERT_TRUE(eventually([&] { return a->live_conn(dialed->node_hex).has_value(); }));
        EXPECT_EQ(a->dial_reusing(b->local_addr())->conn_id, dialed->conn_id) << "a live connection is reused";

        m->end(told);
        if (told) {
            EXPECT_TRUE(eventually([&] { return a->conn_count() == 0; }));
        } else {
            auto refused = a->stream_open(dialed->conn_id, false);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), "the peer is no longer a member of any subnet this connection proved");
        }
        // The peer is told by the close itself: it neither keeps nor uses the connection.
        EXPECT_TRUE(eventually([&] { return b->conn_count() == 0; }));
        EXPECT_FALSE(b->stream_open(b_conn, false).has_value());
        // A refusal is no goodbye: the node has not gone (the one of the
        // round before said goodbye as its host went).
        const auto departed = b->status().departed.value_or(std::vector<std::string>{});
        EXPECT_EQ(std::count(departed.begin(), departed.end(), proto::public_key_hex(a->local_addr().id)), 0);
        // Nor is it reused: a send that asks again dials afresh and meets the gate.
        auto again = a->dial_reusing(b->local_addr());
        if (again) {
            EXPECT_NE(again->conn_id, dialed->conn_id);
        }
        a.reset();
        ASSERT_TRUE(eventually([&] { return b->conn_count() == 0; }));
    }
}

// A request the peer sent whole before its membership ended may have been
// acted on (a message delivered): its answer goes out before the close, which
// waits for it at most its bound, and nothing new is taken meanwhile. Before,
// the close at the revocation lost the answer, and the sender's retry met the
// refusal: a message delivered was reported refused.
TEST(NetHost, ARequestTakenBeforeTheMembershipEndedIsAnsweredBeforeTheClose) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "the answer goes out" : "no answer comes");
        auto m = std::make_shared<HandMembership>();
        auto a = start_member(m);
        auto b = start(seeds_of("lab", 7));
        ASSERT_TRUE(a && b);
        auto dialed = b->dial_reusing(a->local_addr());
        ASSERT_TRUE(dialed.has_value()) << dialed.error();
        auto asked = b->stream_open(dialed->conn_id, false);
        ASSERT_TRUE(asked.has_value()) << asked.error();
        // Read as the sending command reads it: the close may take the
        // stream's row at once, and a row polled after it has nothing left.
        auto reader = std::make_shared<Subscriber>();
        ASSERT_TRUE(b->stream_subscribe(*asked, reader, 0).has_value());
        ASSERT_TRUE(b->stream_send(*asked, "request", true).has_value());
        std::uint64_t taken = 0;
        ASSERT_TRUE(eventually([&] {
            const auto rows = a->streams_list();
            if (rows.size() != 1 || !rows[0].finished) return false;
            taken = rows[0].stream_id;
            return true;
        }));

        const auto ended = std::chrono::steady_clock::now();
        m->end(true);
        // Still open for the answer, it takes no new stream.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(a->conn_count(), 1u);
        if (auto late = b->stream_open(dialed->conn_id, false)) (void)b->stream_send(*late, "late", true);
        if (answer) {
            ASSERT_TRUE(a->stream_send(taken, "answer", true).has_value());
            EXPECT_TRUE(eventually([&] {
                return reader->events().find("net-stream-data") != std::string::npos &&
                       reader->events().find("YW5zd2Vy") != std::string::npos;  // "answer"
            })) << reader->events();
        }
        EXPECT_TRUE(eventually([&] { return a->conn_count() == 0 && b->conn_count() == 0; }));
        const auto took = std::chrono::steady_clock::now() - ended;
        if (answer)
            EXPECT_LT(took, proto::limits::refused_answer_wait) << "the close waits for the answer only";
        else
            EXPECT_GE(took, proto::limits::refused_answer_wait) << "an answer owed is waited for";
        EXPECT_LE(a->stream_count(), 1u) << "a stream opened after the end was taken";
    }
}

// A host that goes while a peer's seed proof is in one of its hooks waits for
// the hook's answer before its runtime goes: the answer is handed back to that
// runtime, and before, the hand-back read the freed runtime (a use after free
// at a daemon's stop).
TEST(NetHost, AHostThatGoesMidProofWaitsForTheHookItsRuntimeIsAnswered) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    SeedProofHooks hooks;
    hooks.classify_peer = [entered](std::string_view, std::string_view) {
        entered->store(true);
        std::this_thread::sleep_for(300ms);
        return SeedPolicy::AnySeed;
    };
    auto a = start_hooked(std::move(hooks));
    auto b = start(seeds_of("lab", 7));
    ASSERT_TRUE(a && b);
    std::thread dialer([&] { (void)b->quic_connect(a->local_addr(), ProofPhase()); });
    ASSERT_TRUE(eventually([&] { return entered->load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    a.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms) << "the hook was not waited for";
    dialer.join();
    // Long enough for a hand-back into a freed runtime to show.
    std::this_thread::sleep_for(400ms);
}

TEST(NetHost, StreamsCarryBytesAndLeaveTheTableBeforeDisconnected) {
    auto a = start(seeds_of("lab", 7));
    auto b = start(seeds_of("lab", 7));
    ASSERT_TRUE(a && b);
    auto dialed = a->quic_connect(b->local_addr(), ProofPhase());
    ASSERT_TRUE(dialed.has_value()) << dialed.error();

    auto opened = a->stream_open(dialed->conn_id, false);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(a->stream_send(*opened, "hello\nworld", true).has_value());
    ASSERT_TRUE(eventually([&] { return b->stream_count() == 1; }));
    // The accepting side numbers its own streams from 1.
    bool eof = false;
    EXPECT_EQ(drain_all(*b, 1, eof), "hello\nworld");
    EXPECT_TRUE(eof);
    auto line = b->stream_first_line(1);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->state, FirstLineState::Complete);
    EXPECT_EQ(line->bytes, "hello");
    // A finished stream cannot be finished again.
    EXPECT_FALSE(a->stream_send(*opened, "", true).has_value());
    EXPECT_FALSE(a->stream_send(999, "x", false).has_value());

    // Closing the connection: by the time "disconnected" is published on the
    // accepting side, its streams have left the table.
    std::size_t streams_at_disconnect = 99;
    ASSERT_TRUE(b->stream_count() == 1);
    auto seen = std::make_shared<std::atomic<bool>>(false);
    std::thread watcher([&] {
        eventually([&] {
            for (const auto& e : b->presence().events())
                if (e.kind == "disconnected") {
                    streams_at_disconnect = b->stream_count();
                    return true;
                }
            return false;
        });
        seen->store(true);
    });
    a.reset();  // its endpoint closes, and with it the connection
    watcher.join();
    ASSERT_TRUE(seen->load());
    EXPECT_EQ(streams_at_disconnect, 0u);
    EXPECT_EQ(b->conn_count(), 0u);
    auto events = b->presence().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].conn_id, events[0].conn_id);
}

// A peer lets only so many of our streams be open at once. A one-way record
// (sent, finished, retired by its opener; served and kept by the receiver, as
// the dispatcher keeps what it served) must give its place back: when the
// opener's retired row still read on, the peer never ended its side, and
// after that many records every open waited out its bound.
TEST(NetHost, OneWayRecordsRetiredByTheirOpenerFreeTheirPlaceAtThePeer) {
    auto a = start(seeds_of("lab", 7));
    auto b = start(seeds_of("lab", 7));
    ASSERT_TRUE(a && b);
    a->set_quic_op_bound_ms(3'000);
    auto dialed = a->quic_connect(b->local_addr(), ProofPhase());
    ASSERT_TRUE(dialed.has_value()) << dialed.error();
    const auto records = proto::limits::quic_concurrent_streams + 40;
    for (std::uint64_t k = 1; k <= records; ++k) {
        auto opened = a->stream_open(dialed->conn_id, false);
        ASSERT_TRUE(opened.has_value()) << "record " << k << ": " << opened.error();
        ASSERT_TRUE(a->stream_send(*opened, fmt::format("record {}\n", k), true).has_value()) << "record " << k;
        EXPECT_TRUE(a->stream_retire_terminal(*opened));
        // The accepting side numbers its streams from 1, in the order they came.
        bool eof = false;
        ASSERT_EQ(drain_all(*b, k, eof), fmt::format("record {}\n", k));
        EXPECT_TRUE(b->stream_retire(k));
    }
    EXPECT_EQ(a->stream_count(), 0u);
    // The receiver's rows of streams over at both ends leave its table as it
    // lists: kept, they would pile up for as long as the connection lives.
    EXPECT_TRUE(eventually([&] {
        (void)b->streams_list();
        return b->stream_count() == 0;
    })) << b->stream_count() << " rows kept";
}

TEST(NetHost, LoopbackStreamsCarryBytesBothWaysAndTheirEnd) {
    auto a = start(nullptr);
    ASSERT_TRUE(a);
    auto opened = a->stream_open_loopback(false);
    ASSERT_TRUE(opened) << opened.error();
    auto ids = *opened;
    EXPECT_NE(ids.outbound, ids.inbound);
    EXPECT_EQ(a->stream_count(), 2u);
    ASSERT_TRUE(a->stream_send(ids.outbound, "ping\n", true).has_value());
    ASSERT_TRUE(a->stream_send(ids.inbound, "pong", false).has_value());
    bool eof = false;
    EXPECT_EQ(drain_all(*a, ids.inbound, eof), "ping\n");
    EXPECT_TRUE(eof);
    ASSERT_TRUE(eventually([&] {
        auto line = a->stream_first_line(ids.outbound);
        return line && line->bytes == "pong";
    }));
    EXPECT_EQ(a->stream_first_line(ids.outbound)->state, FirstLineState::Collecting);
    // Writing after the end fails.
    EXPECT_FALSE(a->stream_send(ids.outbound, "late", false).has_value());
    EXPECT_TRUE(a->stream_retire_terminal(ids.inbound));
    EXPECT_EQ(a->stream_count(), 1u);
    EXPECT_FALSE(a->stream_drain(ids.inbound).has_value());
}

TEST(NetHost, BoundedLoopbackRingHoldsItsReaderUntilDrained) {
    auto a = start(nullptr);
    ASSERT_TRUE(a);
    auto ids = *a->stream_open_loopback(false);
    a->stream_set_bound(ids.inbound, 1);
    ASSERT_TRUE(a->stream_send(ids.outbound, "a", false).has_value());
    ASSERT_TRUE(eventually([&] { return a->stream_first_line(ids.inbound)->bytes == "a"; }));
    ASSERT_TRUE(a->stream_send(ids.outbound, "b", true).has_value());
    std::this_thread::sleep_for(100ms);
    // The ring is full at one chunk: "b" waits in the pipe until a drain.
    auto first = a->stream_drain(ids.inbound);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, "a");
    EXPECT_FALSE(first->second);
    bool eof = false;
    EXPECT_EQ(drain_all(*a, ids.inbound, eof), "b");
    EXPECT_TRUE(eof);
}

TEST(NetHost, RingChunksSetting) {
    struct Case {
        const char* value;
        std::size_t want;
    };
    for (const auto& c : std::vector<Case>{
             {nullptr, 4096}, {"0", 4096}, {"abc", 4096}, {" 8", 4096}, {"-8", 4096}, {"8", 8}}) {
        if (c.value)
            ::setenv("VYN_STREAM_RING_CHUNKS", c.value, 1);
        else
            ::unsetenv("VYN_STREAM_RING_CHUNKS");
        EXPECT_EQ(stream_ring_chunks(), c.want) << (c.value ? c.value : "unset");
    }
    ::unsetenv("VYN_STREAM_RING_CHUNKS");
}

TEST(NetHost, AddressReaders) {
    using J = nlohmann::ordered_json;
    struct Case {
        const char* doc;
        std::size_t count;
        std::optional<std::string> first;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"id":"x","addrs":[{"Ip":"127.0.0.1:1"},{"Relay":"https://r/"}]})", 2,
              R"({"Ip":"127.0.0.1:1"})"},
             {R"({"id":"x","addrs":[]})", 0, std::nullopt},
             {R"({"id":"x","addrs":{"Ip":"127.0.0.1:1"}})", 0, std::nullopt},
             {R"({"id":"x"})", 0, std::nullopt},
             {R"([1,2])", 0, std::nullopt},
             {R"(null)", 0, std::nullopt},
         }) {
        const auto doc = J::parse(c.doc);
        EXPECT_EQ(addrs_of(doc).size(), c.count) << c.doc;
        auto first = first_addr(doc);
        EXPECT_EQ(first ? std::optional<std::string>(first->dump()) : std::nullopt, c.first) << c.doc;
    }
    EXPECT_EQ(relay_of(J::parse(R"({"Relay":"https://r/"})")), "https://r/");
    EXPECT_EQ(relay_of(J::parse(R"({"Relay":5})")), std::nullopt);
    EXPECT_EQ(relay_of(J::parse(R"({"Ip":"127.0.0.1:1"})")), std::nullopt);
    EXPECT_EQ(relay_of(J::parse(R"("https://r/")")), std::nullopt);
}

}  // namespace
}  // namespace vyn::net::host::net_host_test
