// The daemon's start of the network host: the test valves' effect on the
// start configuration, and a start on loopback that the broker sees enabled,
// with the firewall verdict recorded as Unknown; the home's records a silent
// dial asks.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "vyn/daemon/nethost/net_bind.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/inbound/inbound_verdict.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::daemon::nethost::net_bind_test {
namespace {

using test_support::ScopedEnv;
using Kind = net::quic::BindMode::Kind;

TEST(NetBind, StoredPeerAddrsTakeTheRecordUnlessSuspectThenTheRosterOnly) {
    test_support::TempDir home;
    const auto peer = proto::signing_key_generate().public_key();
    const auto other = proto::signing_key_generate().public_key();
    const auto hex = proto::public_key_hex(peer);
    auto at = [](const proto::NodePublicKey& id, std::uint16_t port) {
        return proto::EndpointAddr{id, {sys::SocketAddr::v4(192, 0, 2, 7, port)}, {}};
    };
    EXPECT_TRUE(stored_peer_addrs(home.path, peer).empty());

    ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(home.path), hex,
                                           proto::endpoint_addr_to_json(at(peer, 4001))));
    store::RosterStore roster;
    auto member = [&](std::string pubkey, std::string subnet, const proto::EndpointAddr& addr) {
        store::RosterEntry row;
        row.pubkey_hex = std::move(pubkey);
        row.subnet = std::move(subnet);
        row.address = proto::endpoint_addr_to_json(addr);
        roster.members.push_back(std::move(row));
    };
    member(hex, "lab", at(peer, 4002));
    member(hex, "ops", at(other, 4003));  // a record naming another node
    member(proto::public_key_hex(other), "lab", at(other, 4004));
    ASSERT_TRUE(store::roster_store_save_at(roster, store::roster_path_in(home.path)));

    auto ports = [&] {
        std::vector<std::uint16_t> out;
        for (const auto& a : stored_peer_addrs(home.path, peer)) {
            EXPECT_EQ(a.id, peer);
            for (const auto& s : a.addrs)
                out.push_back(s.port);
        }
        return out;
    };
    EXPECT_EQ(ports(), (std::vector<std::uint16_t>{4001, 4002}));
    ASSERT_TRUE(store::peer_addr_mark_suspect_at(store::peer_addrs_path_in(home.path), hex));
    EXPECT_EQ(ports(), (std::vector<std::uint16_t>{4002}));
}

// Whom the daemon dials as it starts: the live members of the subnets this
// node is a live member of, each once; not this node, not a node revoked in
// the subnet they share, not a node of a subnet this node was revoked from;
// and nobody while a row of this node does not carry the address it listens on.
TEST(NetBind, TheRosterPeersToDialAreTheLiveMembersOfTheSubnetsThisNodeHoldsUnlessItMoved) {
    const std::string own(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
    const auto own_key = proto::signing_key_generate().public_key();
    auto addr_at = [&](std::uint16_t port) {
        return proto::endpoint_addr_to_json(proto::EndpointAddr{own_key, {sys::SocketAddr::v4(192, 0, 2, 9, port)}, {}});
    };
    const auto live = addr_at(4100);
    store::RosterStore roster;
    auto member = [&](const std::string& pubkey, std::string subnet) {
        store::RosterEntry row;
        row.pubkey_hex = pubkey;
        row.subnet = std::move(subnet);
        if (pubkey == own) row.address = live;
        roster.members.push_back(std::move(row));
    };
    auto revoked = [&](const std::string& pubkey, std::string subnet) {
        roster.tombstones.push_back(store::Tombstone{pubkey, std::move(subnet), "1"});
    };
    auto subnet = [](std::string name) {
        store::SubnetRecord record;
        record.name = std::move(name);
        return record;
    };
    store::SubnetStore subnets;
    for (const char* name : {"lab", "ops"}) subnets.subnets.push_back(subnet(name));
    member(own, "lab");
    member(b, "lab");
    member(b, "ops");  // in two shared subnets: dialled once
    member(own, "ops");
    member(c, "lab");
    revoked(c, "lab");  // revoked in the only subnet shared
    member(d, "gone");
    member(own, "gone");
    revoked(own, "gone");  // this node was revoked there: d shares nothing live
    member(e, "elsewhere");  // a subnet this node never held
    EXPECT_EQ(roster_peers_to_dial(roster, subnets, own, live), (std::vector<std::string>{b}));
    member(c, "ops");  // c is also a live member of another shared subnet
    EXPECT_EQ(roster_peers_to_dial(roster, subnets, own, live), (std::vector<std::string>{b, c}));
    EXPECT_TRUE(roster_peers_to_dial(roster, subnets, std::string(64, 'f'), live).empty());

    // The same address written with its keys in another order is no move.
    auto reordered = nlohmann::ordered_json::object();
    for (auto it = live.rbegin(); it != live.rend(); ++it) reordered[it.key()] = it.value();
    ASSERT_NE(reordered.dump(), live.dump());
    store::RosterStore same = roster;
    for (auto& row : same.members)
        if (row.pubkey_hex == own && row.subnet == "ops") row.address = reordered;
    EXPECT_EQ(roster_peers_to_dial(same, subnets, own, live), (std::vector<std::string>{b, c}));

    // Moved: a row of this node elsewhere, or without an address, or missing
    // in a subnet it holds, and the start leaves every dial to the pump.
    struct Moved {
        const char* what;
        std::function<void(store::RosterStore&, store::SubnetStore&)> change;
    };
    const std::vector<Moved> moved{
        {"another port in one subnet",
         [&](store::RosterStore& r, store::SubnetStore&) {
             for (auto& row : r.members)
                 if (row.pubkey_hex == own && row.subnet == "ops") row.address = addr_at(4101);
         }},
        {"no address",
         [&](store::RosterStore& r, store::SubnetStore&) {
             for (auto& row : r.members)
                 if (row.pubkey_hex == own && row.subnet == "lab") row.address.reset();
         }},
        {"no row in a subnet held",
         [&](store::RosterStore&, store::SubnetStore& s) { s.subnets.push_back(subnet("new")); }},
    };
    for (const auto& m : moved) {
        store::RosterStore r = roster;
        store::SubnetStore s = subnets;
        m.change(r, s);
        EXPECT_TRUE(roster_peers_to_dial(r, s, own, live).empty()) << m.what;
    }
}

TEST(NetBind, ValvesShapeTheStartConfiguration) {
    struct Case {
        const char* bind;
        const char* discovery;
        bool relay_disabled;
        Kind kind;
        bool no_discovery;
    };
    for (const auto& c : std::vector<Case>{
             {nullptr, nullptr, false, Kind::Any, false},
             {"loopback", "off", true, Kind::Loopback, true},
             {"LOOPBACK", "on", false, Kind::Any, false},
             {"any", "", false, Kind::Any, false},
         }) {
        ScopedEnv bind("VYN_NET_BIND", c.bind);
        ScopedEnv discovery("VYN_NET_LOCAL_DISCOVERY", c.discovery);
        NetStartConfig start{
            proto::signing_key_generate(), c.relay_disabled, nullptr, {}, {"198.18.0.1:6881"}};
        auto config = net_host_config_of(start);
        EXPECT_EQ(config.bind_mode.kind, c.kind) << (c.bind ? c.bind : "unset");
        EXPECT_EQ(config.no_local_discovery, c.no_discovery) << (c.discovery ? c.discovery : "unset");
        EXPECT_EQ(config.relay_choice.kind == net::quic::RelayChoice::Kind::Disabled, c.relay_disabled);
        EXPECT_EQ(config.secret_key.public_key(), start.key.public_key());
        // daemon.json's lookup bootstrap nodes reach the bind of the endpoint and the meet.
        ASSERT_TRUE(config.settings.has_value());
        EXPECT_EQ(config.settings->lookup_bootstrap, start.lookup_bootstrap);
        EXPECT_EQ(config.relay_choice.kind == net::quic::RelayChoice::Kind::Default, !c.relay_disabled)
            << "no relay in daemon.json: the default map, which ships empty";
    }
    // daemon.json's relay and account become the endpoint's own map; "disabled" still wins.
    NetStartConfig start{proto::signing_key_generate(),
                         false,
                         nullptr,
                         {},
                         {},
                         {},
                         {},
                         net::quic::RelayMap{{"turn:198.18.0.9:3478"}, "u", "p"}};
    auto config = net_host_config_of(start);
    ASSERT_EQ(config.relay_choice.kind, net::quic::RelayChoice::Kind::Custom);
    auto server = net::quic::turn_server(*config.relay_choice.map);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->server.text(), "198.18.0.9:3478");
    EXPECT_EQ(server->username, "u");
    start.relay_disabled = true;
    EXPECT_EQ(net_host_config_of(start).relay_choice.kind, net::quic::RelayChoice::Kind::Disabled);
}

TEST(NetBind, StartOnLoopbackIsWhatTheBrokerSees) {
    test_support::TempDir dir;
    ScopedEnv home("VYN_HOME", dir.path.c_str());
    ScopedEnv bind("VYN_NET_BIND", "loopback");
    ScopedEnv discovery("VYN_NET_LOCAL_DISCOVERY", "off");
    ScopedEnv ntp("VYN_NTP_SERVER", "off");
    NetStartConfig start{proto::signing_key_generate(), true, nullptr, {}, {}};
    auto host = daemon_net_bind(start);
    ASSERT_TRUE(host.has_value()) << host.error();
    auto status = (*host)->status();
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.node_id_hex, std::optional<std::string>(proto::public_key_hex(start.key.public_key())));
    EXPECT_LT((*host)->canary_age_ms(), 1000u);
    EXPECT_EQ((*host)->active_dial_tasks(), 0u);
    // The check writes its record on its own thread.
    auto record = dir.path / "identity" / "inbound.json";
    ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(record); }));
    EXPECT_EQ(store::inbound_record_read_at(record), store::InboundVerdict::unknown());
}

}  // namespace
}  // namespace vyn::daemon::nethost::net_bind_test
