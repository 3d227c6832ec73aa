// The seed source and the hook operations against real stores in temporary
// homes: seeds as subnet.json holds them, the peer policy from the roster,
// the own-row refresh with its healed lease, merging and learning addresses,
// adopting seeds, and changes from many threads at once losing nothing.
#include "vyn/daemon/seedproofx/seed_proof_wiring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "vyn/proto/hex.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::daemon {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

const std::string kSelf = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";
const std::string kPeer = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";
const std::string kOther = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

Json addr_of(const std::string& id, std::string ip = "192.0.2.7:4433") {
    return Json{{"id", id}, {"addrs", Json::array({Json{{"Ip", std::move(ip)}}})}};
}

store::RosterEntry row(std::string pubkey, std::string subnet, std::uint64_t lease,
                       std::optional<Json> address = std::nullopt, std::string last_seen = "100") {
    return store::RosterEntry{std::move(pubkey),  std::move(subnet),    "host", "mid",
                              std::move(address), std::move(last_seen), lease};
}

store::SubnetRecord record(std::string name, std::string seed_hex, std::uint64_t epoch) {
    store::SubnetRecord r;
    r.name = std::move(name);
    r.seed_hex = std::move(seed_hex);
    r.epoch = epoch;
    r.created = "1";
    return r;
}

void write_subnets(const fs::path& home, std::vector<store::SubnetRecord> records) {
    ASSERT_TRUE(
        store::subnet_store_write(store::SubnetStore{std::move(records)}, store::subnet_path_in(home)));
}

void write_roster(const fs::path& home, store::RosterStore roster) {
    ASSERT_TRUE(store::roster_store_save_at(roster, store::roster_path_in(home)));
}

store::RosterStore roster_of(const fs::path& home) {
    return store::roster_store_load_at(store::roster_path_in(home));
}

std::pair<ino_t, std::string> identity_of(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return {st.st_ino, test_support::read_file(file)};
}

TEST(SubnetSeedsLoad, KeepsWhatReadsAndLeavesOutTheRest) {
    TempDir dir;
    auto bad = record("bad", std::string(39, 'a'), 3);
    auto zero = record("zero", std::string(40, '1'), 0);
    zero.prev_seed_hex = std::string(40, '2');
    auto rotated = record("rotated", std::string(40, '3'), 7);
    rotated.prev_seed_hex = std::string(40, '4');
    rotated.admin_seed_hex = "not hex";
    write_subnets(dir.path, {bad, zero, rotated});

    auto seeds = subnet_seeds_load_in(dir.path);
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[0].name, "zero");
    EXPECT_EQ(seeds[0].previous.has_value(), false) << "no previous seed at epoch 0";
    EXPECT_EQ(seeds[1].name, "rotated");
    EXPECT_EQ(seeds[1].epoch, 7u);
    ASSERT_TRUE(seeds[1].previous);
    EXPECT_EQ(seeds[1].previous->epoch, 6u);
    EXPECT_EQ(seeds[1].previous->seed.expose()[0], 0x44);
    EXPECT_EQ(seeds[1].seed.expose()[19], 0x33);
    EXPECT_FALSE(seeds[1].admin_seed)
        << "an admin seed that does not read is left out, the member seed stays";

    EXPECT_TRUE(subnet_seeds_load_in(dir.path / "nowhere").empty());
    // The source reads the file again at every call.
    auto source = seed_source_new_in(dir.path);
    write_subnets(dir.path, {record("later", std::string(40, '5'), 1)});
    ASSERT_EQ(source().size(), 1u);
    EXPECT_EQ(source()[0].name, "later");
}

TEST(ClassifyPeer, FromTheRoster) {
    TempDir dir;
    store::RosterStore roster;
    roster.members = {row(kPeer, "lab", 1), row(kOther, "lab", 1)};
    roster.tombstones = {{kOther, "lab", "5"}, {kPeer, "ops", "5"}};
    write_roster(dir.path, roster);
    struct Case {
        std::string subnet, peer;
        net::SeedPolicy want;
    } cases[] = {
        {"lab", kPeer, net::SeedPolicy::AnySeed},
        {"lab", kOther, net::SeedPolicy::Refuse},  // a member's entry does not outweigh its tombstone
        {"ops", kPeer, net::SeedPolicy::Refuse},
        {"ops", kOther, net::SeedPolicy::CurrentOnly},
        {"lab", kSelf, net::SeedPolicy::CurrentOnly},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_peer(dir.path, c.subnet, c.peer), c.want) << c.subnet << " " << c.peer;
}

TEST(CollectRoster, RefreshesOurRowPastOurReplicatedLease) {
    TempDir dir;
    store::RosterStore roster;
    // A copy of our own row that another node replicated back with lease 40.
    roster.members = {row(kSelf, "lab", 40), row(kPeer, "lab", 3, addr_of(kPeer)), row(kPeer, "ops", 2)};
    roster.tombstones = {{kOther, "lab", "9"}, {kOther, "ops", "9"}};
    write_roster(dir.path, roster);
    SharedEpoch epoch;
    epoch.counter = store::epoch_open_at(store::epoch_path_in(dir.path));
    ASSERT_TRUE(store::epoch_persist(epoch.counter, 12));
    epoch.counter = store::epoch_open_at(store::epoch_path_in(dir.path));
    const OwnRowFacts facts{"myhost", "machine", "1700000000"};

    ::testing::internal::CaptureStderr();
    auto rows = collect_roster(dir.path, kSelf, epoch, {"lab"}, addr_of(kSelf), facts);
    (void)::testing::internal::GetCapturedStderr();

    const store::RosterStore saved = roster_of(dir.path);
    const store::RosterEntry* own = store::roster_find(saved, "lab", kSelf);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->lease_epoch, 41u);
    EXPECT_EQ(*own,
              (store::RosterEntry{kSelf, "lab", "myhost", "machine", addr_of(kSelf), "1700000000", 41}));
    EXPECT_EQ(store::roster_find(saved, "ops", kSelf), nullptr) << "only verified subnets get our row";
    EXPECT_EQ(store::epoch_current(epoch.counter), 41u);

    // What goes to the peer: the verified subnet's rows and tombstones only.
    EXPECT_EQ(rows.members.size(), 2u);
    EXPECT_EQ(rows.tombstones, (std::vector<store::Tombstone>{{kOther, "lab", "9"}}));
    for (const auto& m : rows.members)
        EXPECT_EQ(m.subnet, "lab");

    // Nothing verified: no row is refreshed, nothing is sent, the file stays.
    const auto before = identity_of(store::roster_path_in(dir.path));
    auto none = collect_roster(dir.path, kSelf, epoch, {}, nullptr, facts);
    EXPECT_EQ(none, net::RosterRows{});
    EXPECT_EQ(identity_of(store::roster_path_in(dir.path)), before);

    // A null address leaves our row without one.
    (void)collect_roster(dir.path, kSelf, epoch, {"ops"}, nullptr, facts);
    ASSERT_TRUE(store::roster_find(roster_of(dir.path), "ops", kSelf));
    EXPECT_EQ(store::roster_find(roster_of(dir.path), "ops", kSelf)->address, std::nullopt);
}

// This node's row goes by the name the registry host publishes and the pump
// re-authors the row with (COMPUTERNAME, else the host name): a row of another
// name flips at each exchange, and a peer knows the node by a name no link uses.
TEST(OwnRowFacts, TheLabelIsTheNameThisNodePublishes) {
    TempDir dir;
    const struct {
        const char* computer_name;
        std::optional<std::string> label;
    } cases[] = {
        {"node-b", "node-b"},
        {"  studio \t", "studio"},
        {nullptr, sys::computer_name()},
    };
    for (const auto& c : cases) {
        test_support::ScopedEnv name("COMPUTERNAME", c.computer_name);
        EXPECT_EQ(own_row_facts(dir.path).label, c.label.value_or("")) << (c.computer_name ? c.computer_name : "unset");
    }
}

TEST(CollectRoster, OnlyANewAddressTakesANewLease) {
    // Our own last row, at the counter's value: the address as the pump
    // writes it from the broker's reading, keys and addresses in another order.
    const Json as_pump_wrote = Json{{"addrs", Json::array({Json{{"Ip", "[::1]:4433"}}, Json{{"Ip", "192.0.2.7:4433"}}})},
                                    {"id", kSelf}};
    const Json as_endpoint_has =
        Json{{"id", kSelf}, {"addrs", Json::array({Json{{"Ip", "192.0.2.7:4433"}}, Json{{"Ip", "[::1]:4433"}}})}};
    struct Case {
        const char* what;
        std::optional<Json> stored;
        Json own;
        std::uint64_t lease;
    } cases[] = {
        {"the same address written otherwise", as_pump_wrote, as_endpoint_has, 12},
        {"the same address written alike", as_endpoint_has, as_endpoint_has, 12},
        {"another port", as_pump_wrote, addr_of(kSelf, "192.0.2.7:4434"), 13},
        {"one address fewer", as_pump_wrote, addr_of(kSelf), 13},
        {"an address where there was none", std::nullopt, as_endpoint_has, 13},
        {"none where there was one", as_pump_wrote, nullptr, 13},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_roster(dir.path, store::RosterStore{{row(kSelf, "lab", 12, c.stored, "1")}, {}});
        SharedEpoch epoch;
        epoch.counter = store::epoch_open_at(store::epoch_path_in(dir.path));
        ASSERT_TRUE(store::epoch_persist(epoch.counter, 12));
        epoch.counter = store::epoch_open_at(store::epoch_path_in(dir.path));
        ::testing::internal::CaptureStderr();
        (void)collect_roster(dir.path, kSelf, epoch, {"lab"}, c.own, OwnRowFacts{"host", "mid", "2"});
        (void)::testing::internal::GetCapturedStderr();
        const store::RosterStore saved = roster_of(dir.path);
        const store::RosterEntry* own = store::roster_find(saved, "lab", kSelf);
        ASSERT_TRUE(own) << c.what;
        EXPECT_EQ(own->lease_epoch, c.lease) << c.what;
        EXPECT_EQ(own->last_seen, "2") << c.what;
    }
}

TEST(CollectRoster, AFileThatDoesNotReadIsLeftAsItIsAndRowsStillGo) {
    TempDir dir;
    const fs::path file = store::roster_path_in(dir.path);
    fs::create_directories(file.parent_path());
    { std::ofstream(file) << "{\"members\": [ broken"; }
    SharedEpoch epoch;
    epoch.counter = store::epoch_open_at(store::epoch_path_in(dir.path));
    auto rows = collect_roster(dir.path, kSelf, epoch, {"lab"}, addr_of(kSelf), OwnRowFacts{"h", "m", "1"});
    ASSERT_EQ(rows.members.size(), 1u);
    EXPECT_EQ(rows.members[0].pubkey_hex, kSelf);
    EXPECT_EQ(test_support::read_file(file), "{\"members\": [ broken");
}

TEST(MergeRoster, TakesOnlyVerifiedSubnetsAndNewerLeases) {
    TempDir dir;
    store::RosterStore roster;
    roster.members = {row(kPeer, "lab", 5, std::nullopt, "100")};
    roster.tombstones = {{kOther, "lab", "1"}};
    write_roster(dir.path, roster);

    net::RosterRows received;
    received.members = {row(kPeer, "lab", 5, std::nullopt, "999"),  // equal lease: the stored row stays
                        row(kOther, "lab", 2),                      // new pair: appended
                        row(kPeer, "ops", 9)};                      // not verified: ignored
    received.tombstones = {{kOther, "lab", "2"}, {kPeer, "lab", "3"}, {kPeer, "ops", "3"}};
    merge_roster(dir.path, kSelf, received, {"lab"});

    const store::RosterStore saved = roster_of(dir.path);
    EXPECT_EQ(saved.members, (std::vector<store::RosterEntry>{row(kPeer, "lab", 5, std::nullopt, "100"),
                                                              row(kOther, "lab", 2)}));
    EXPECT_EQ(saved.tombstones, (std::vector<store::Tombstone>{{kOther, "lab", "1"}, {kPeer, "lab", "3"}}));

    received.members = {row(kPeer, "lab", 6, std::nullopt, "999")};
    merge_roster(dir.path, kSelf, received, {"lab"});
    EXPECT_EQ(store::roster_find(roster_of(dir.path), "lab", kPeer)->last_seen, "999")
        << "a higher lease replaces";
}

// A member learned of here runs the registry pass at once, as a revocation
// does: the newcomer otherwise waits a whole period for this node's endpoints.
// What only refreshes a known member asks for nothing.
TEST(MergeRoster, AsksForARegistryPassOnlyForANewMemberOrARevocation) {
    struct Case {
        const char* what;
        net::RosterRows received;
        std::set<std::string> verified;
        bool asks;
    };
    net::RosterRows added, kept, replaced, unverified, revoked;
    added.members = {row(kOther, "lab", 1)};
    kept.members = {row(kPeer, "lab", 5, std::nullopt, "999")};
    replaced.members = {row(kPeer, "lab", 6)};
    unverified.members = {row(kOther, "ops", 1)};
    revoked.tombstones = {{kOther, "lab", "2"}};
    const std::vector<Case> cases{{"a new member", added, {"lab"}, true},
                                  {"a known member's equal lease", kept, {"lab"}, false},
                                  {"a known member's newer lease", replaced, {"lab"}, false},
                                  {"a member of a subnet not proven", unverified, {"lab"}, false},
                                  {"a revocation", revoked, {"lab"}, true}};
    for (const auto& c : cases) {
        TempDir dir;
        store::RosterStore roster;
        roster.members = {row(kPeer, "lab", 5)};
        write_roster(dir.path, roster);
        merge_roster(dir.path, kSelf, c.received, c.verified);
        EXPECT_EQ(fs::exists(store::advertise_now_path_in(dir.path)), c.asks) << c.what;
    }
}

TEST(MergeRoster, LearnsAddressesAndRejectsOneNamingAnotherNode) {
    TempDir dir;
    const fs::path addrs = store::peer_addrs_path_in(dir.path);
    store::PeerAddrStore start;
    start.addrs[kOther] = addr_of(kOther, "192.0.2.1:1");
    ASSERT_TRUE(store::peer_addr_store_save_at(start, addrs));
    const auto before = identity_of(addrs);

    net::RosterRows forged;
    forged.members = {row(kPeer, "lab", 1, addr_of(kOther))};
    ::testing::internal::CaptureStderr();
    merge_roster(dir.path, kSelf, forged, {"lab"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PEERADDR_INVARIANT_REJECT:" + kPeer + ": roster entry advertises an address whose id is " +
                  kOther + " — not reconciled\n");
    EXPECT_EQ(identity_of(addrs), before) << "peer-addrs.json is left as it was";

    net::RosterRows sound;
    sound.members = {row(kPeer, "lab", 2, addr_of(kPeer)), row(kSelf, "lab", 2, addr_of(kSelf))};
    merge_roster(dir.path, kSelf, sound, {"lab"});
    const auto learned = store::peer_addr_store_read(addrs);
    EXPECT_EQ(store::peer_addr_get(learned, kPeer), addr_of(kPeer));
    EXPECT_EQ(store::peer_addr_get(learned, kSelf), std::nullopt) << "never our own address";
    EXPECT_EQ(store::peer_addr_get(learned, kOther), addr_of(kOther, "192.0.2.1:1"));
}

TEST(ApplySeeds, AdoptOnlyNewerMemberSeedsAndDifferentAdminSeeds) {
    TempDir dir;
    auto lab = record("lab", std::string(40, '4'), 4);
    lab.admin_seed_hex = std::string(40, '6');
    write_subnets(dir.path, {lab});
    const auto subnet_of = [&] {
        return *store::subnet_store_find(store::subnet_store_read(store::subnet_path_in(dir.path)), "lab");
    };
    const std::vector<std::uint8_t> five(20, 0x55), seven(20, 0x77), short_seed(19, 0x55);

    EXPECT_FALSE(apply_member_seed(dir.path, "lab", short_seed, 5)) << "19 bytes";
    EXPECT_FALSE(apply_member_seed(dir.path, "nope", five, 5)) << "unknown subnet";
    EXPECT_FALSE(apply_member_seed(dir.path, "lab", five, 4)) << "same epoch, other seed";
    EXPECT_EQ(subnet_of(), lab);

    EXPECT_TRUE(apply_member_seed(dir.path, "lab", five, 5));
    auto moved = subnet_of();
    EXPECT_EQ(moved.seed_hex, std::string(40, '5'));
    EXPECT_EQ(moved.prev_seed_hex, std::string(40, '4'));
    EXPECT_EQ(moved.epoch, 5u);

    EXPECT_FALSE(apply_admin_seed(dir.path, "lab", seven, 4)) << "an older epoch";
    EXPECT_FALSE(apply_admin_seed(dir.path, "lab", std::vector<std::uint8_t>(20, 0x66), 5))
        << "the same seed";
    EXPECT_FALSE(apply_admin_seed(dir.path, "admin:lab", seven, 5));
    EXPECT_FALSE(apply_admin_seed(dir.path, "lab", short_seed, 5));
    EXPECT_TRUE(apply_admin_seed(dir.path, "lab", seven, 5));
    EXPECT_EQ(subnet_of().admin_seed_hex, std::string(40, '7'));
    EXPECT_EQ(subnet_of().epoch, 5u) << "an admin seed does not move the epoch";
}

TEST(SeedProofHooks, ConcurrentChangesLoseNothing) {
    TempDir dir;
    write_subnets(dir.path, {record("lab", std::string(40, '1'), 1)});
    auto hooks = seed_proof_hooks_new_in(dir.path);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto mine = seed_proof_hooks_clone(hooks);
            // Each merges a row of its own, and the highest epoch must win the seed.
            net::RosterRows rows;
            rows.members = {row(fmt::format("{:064x}", i + 1), "lab", 1)};
            rows.tombstones = {{fmt::format("{:064x}", 100 + i), "lab", "1"}};
            mine.merge_roster(rows, {"lab"});
            (void)mine.apply_member_seed("lab",
                                         std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(i + 2)),
                                         static_cast<std::uint64_t>(i + 2));
        });
    for (auto& t : threads)
        t.join();
    const auto saved = roster_of(dir.path);
    EXPECT_EQ(saved.members.size(), std::size_t{kThreads});
    EXPECT_EQ(saved.tombstones.size(), std::size_t{kThreads});
    const auto lab =
        *store::subnet_store_find(store::subnet_store_read(store::subnet_path_in(dir.path)), "lab");
    EXPECT_EQ(lab.epoch, std::uint64_t{kThreads + 1});
    EXPECT_EQ(lab.seed_hex, proto::hex_encode(std::vector<std::uint8_t>(20, kThreads + 1)));
}

TEST(SeedProofHooks, TheBundleCarriesTheHomesNodeId) {
    TempDir dir;
    auto hooks = seed_proof_hooks_new_in(dir.path);
    auto key = store::node_key_read_at(store::node_key_path_in(dir.path));
    ASSERT_TRUE(key) << "the node key is made when there is none";
    const std::string node = proto::public_key_hex(key->public_key());
    ::testing::internal::CaptureStderr();
    auto rows = hooks.collect_roster({"lab"}, nullptr);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rows.members.size(), 1u);
    EXPECT_EQ(rows.members[0].pubkey_hex, node);
    EXPECT_EQ(rows.members[0].lease_epoch, 1u) << "a fresh counter moves past lease 0";
    EXPECT_EQ(hooks.classify_peer("lab", node), net::SeedPolicy::AnySeed);
}

}  // namespace
}  // namespace vyn::daemon
