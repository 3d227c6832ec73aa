/*
 * Drives a registry host over real files in a scratch home: loading them, merging advertisements,
 * evicting rows and retiring a superseded key. Opening a host copies the registry files into
 * memory, and from then on the tests check memory, disk and logged lines separately, because the
 * three can differ. The advertisement tests share a host and a trust context taken once in SetUp,
 * so a test that rewrites the roster has to take the context again. The rekey sweep works on the
 * files and a roster without a host, and leaves a repair file that the host consumes at its next
 * eviction pass. Eviction times are passed in, which lets the tests hit the window's edge exactly.
 */
#include "vyn/brain/registryhost/registry_host.hpp"

#include <gtest/gtest.h>

#include "registry_host_fixture.hpp"
#include "vyn/brain/registryhost/registry_advert.hpp"
#include "vyn/brain/registryhost/registry_host_starter.hpp"
#include "vyn/brain/registryhost/registry_rekey.hpp"
#include "vyn/store/registry_files.hpp"

namespace vyn::brain::registryhost {
namespace {

namespace reg = net::registry;
using fixture::HostHome;
using fixture::kOther;
using fixture::kPeer;
using fixture::kSelf;
using fixture::row_of;
using reg::Status;

// Gives every row its own id, so the number of rows equals the argument: 3 yields ep0, ep1 and
// ep2, all active on one node at epoch 1.
reg::SubnetRegistry registry_with_rows(const std::string& node, int rows) {
    reg::SubnetRegistry registry;
    for (int i = 0; i < rows; ++i)
        (void)reg::registry_apply_instance(registry, "ep" + std::to_string(i),
                                           row_of(node, Status::Active, 1));
    return registry;
}

TEST(RegistryHostOpen, HydratesTheFilesWithOneLine) {
    HostHome h;
    h.registry_file("lab", registry_with_rows(kPeer, 2));
    h.registry_file("team", registry_with_rows(kPeer, 3));
    // A file that does not parse must not stop the open, and it counts neither as a subnet nor as
    // rows: the line reports two subnets and 2 + 3 = 5 rows.
    vyn::testing::write_text(h.registry_dir() / "broken.json", "{not json");
    auto host = h.open();
    const auto lines = h.lines->with("REGISTRY_SNAPSHOT_HYDRATE:");
    ASSERT_EQ(lines.size(), 1u);
    // Matched as a prefix, since the milliseconds at the end differ from run to run.
    EXPECT_TRUE(lines[0].starts_with("REGISTRY_SNAPSHOT_HYDRATE:" + kSelf +
                                     ":subnets=2 rows=5 dir=" + h.registry_dir().string() + " wall_ms="))
        << lines[0];
    EXPECT_EQ(host->registries.size(), 2u);
    EXPECT_EQ(host->node_label, "lab-pc");
    EXPECT_EQ(host->machine_id, std::string(64, 'f'));
    EXPECT_EQ(registry_of_subnet(*host, "team"), registry_with_rows(kPeer, 3));
    EXPECT_EQ(registry_of_subnet(*host, "nope"), std::nullopt);
}

TEST(RegistryHostOpen, AnEmptyHomeHydratesNothingAndWritesNothing) {
    HostHome h;
    auto host = h.open();
    ASSERT_EQ(h.lines->with("REGISTRY_SNAPSHOT_HYDRATE:").size(), 1u);
    EXPECT_NE(h.lines->all[0].find(":subnets=0 rows=0 "), std::string::npos);
    // With no registry in memory there is nothing to persist, and not even the directory may
    // appear.
    registry_persist(*host);
    EXPECT_FALSE(std::filesystem::exists(h.registry_dir()));
    EXPECT_EQ(registry_last_admit_ms(*host), std::nullopt);
}

TEST(RegistryHostOpen, AFileWhoseNameIsNotSafeIsLeftOutWithALine) {
    HostHome h;
    // CON is a reserved device name on Windows. The contents are valid, so the name is the one
    // reason left for refusing the file.
    h.registry_file("CON", registry_with_rows(kPeer, 1));
    auto host = h.open();
    EXPECT_TRUE(host->registries.empty());
    EXPECT_EQ(h.lines->with("REGISTRY_SUBNET_UNSAFE:").size(), 1u);
}

// Subnet a adds one row and b two, three in all. The peer is live through its active row in b
// although a has it offline; the other node has just an offline row and so is not live.
TEST(RegistryHostReads, InstancesEverywhereAndLivenessOverSubnets) {
    HostHome h;
    reg::SubnetRegistry a;
    (void)reg::registry_apply_instance(a, "ep", row_of(kPeer, Status::Offline, 1));
    reg::SubnetRegistry b;
    (void)reg::registry_apply_instance(b, "ep", row_of(kPeer, Status::Active, 2));
    (void)reg::registry_apply_instance(b, "ep", row_of(kOther, Status::Offline, 2));
    h.registry_file("a", a);
    h.registry_file("b", b);
    auto host = h.open();
    const auto rows = registry_instances_everywhere(*host, "ep");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].status, Status::Offline);
    EXPECT_EQ(registry_host_node_liveness(*host), (reg::NodeLiveness{{kPeer, true}, {kOther, false}}));
}

// The trigger is an empty file whose presence is the signal. Consuming it reports whether it was
// there and removes it, so the second call finds nothing.
TEST(RegistryHostTriggers, AdvertiseNowIsTouchedAndConsumedOnce) {
    HostHome h;
    advertise_now_touch(h.home);
    const auto path = store::advertise_now_path_in(h.home);
    EXPECT_EQ(vyn::testing::read_text(path), "");
    EXPECT_TRUE(trigger_consume(path));
    EXPECT_FALSE(trigger_consume(path));
    // The temporary host lives to the end of the full expression, long enough for the lock. A new
    // home hands out 1 as its first epoch.
    EXPECT_EQ(
        epoch_lock_apply(*h.open(), [](store::EpochCounter& c) { return store::epoch_next(c).value(); }), 1u);
}

TEST(RegistryHostStarter, OpensTheHostOnceAndPublishesIt) {
    HostHome h;
    h.registry_file("lab", registry_with_rows(kPeer, 2));
    auto slot = std::make_shared<RegistryHostSlot>();
    const auto starter = registry_host_starter(
        h.home, [&] { return h.hooks(); }, slot);
    EXPECT_EQ(starter.name, "registry-host");
    EXPECT_FALSE(starter.peer_pump);
    // Building the starter opens nothing; the slot is filled when start runs.
    EXPECT_EQ(slot->get(), nullptr);
    starter.start(NetConsumerArgs{"sock", kSelf, std::make_shared<std::atomic<bool>>(false)});
    ASSERT_NE(slot->get(), nullptr);
    EXPECT_EQ(slot->get()->node, kSelf);
    EXPECT_EQ(slot->get()->registries.size(), 1u);
    // One hydrate line after several reads of the slot: reading it hands back the published host
    // and does not open another.
    EXPECT_EQ(h.lines->with("REGISTRY_SNAPSHOT_HYDRATE:").size(), 1u);

    // No id from the broker and no node key: nothing to own.
    auto none = std::make_shared<RegistryHostSlot>();
    registry_host_starter(
        h.home, [&] { return h.hooks(); }, none)
        .start(NetConsumerArgs{"sock", "", std::make_shared<std::atomic<bool>>(false)});
    EXPECT_EQ(none->get(), nullptr);
}

// ---- Merging advertisements ----

class RegistryAdvert : public ::testing::Test {
  protected:
    // The memberships set up the refusals tested below: the peer is in lab alone, and the other
    // node is in both subnets but tombstoned in team. The context is read from the home, so the
    // roster has to be written before it.
    void SetUp() override {
        h.subnets({"lab", "team"});
        h.roster({{kPeer, "lab"}, {kOther, "lab"}, {kSelf, "lab"}, {kOther, "team"}}, {{kOther, "team"}});
        host = h.open();
        context = registry_trust_context(h.home);
    }
    net::replicate::RegistryUpdate update(std::string subnet, std::string id, std::string node, Status status,
                                          std::uint64_t epoch) {
        return {std::move(subnet), std::move(id), row_of(node, status, epoch)};
    }
    // Uses the fixture's host and its stored context; a test with a host of its own calls
    // registry_apply_advert directly.
    AdvertResult apply(std::string_view sender, std::vector<net::replicate::NodeLabelUpdate> labels,
                       std::vector<net::replicate::RegistryUpdate> rows) {
        return registry_apply_advert(*host, sender, labels, rows, context);
    }
    // Destruction runs in reverse order, so the host goes before the home and its scratch
    // directory do.
    HostHome h;
    std::unique_ptr<RegistryHost> host;
    RegistryTrustContext context;
};

TEST_F(RegistryAdvert, EntriesThatFailTheChecksAreSkippedYetCountedAndLeaveHeardAlone) {
    struct Case {
        const char* what;
        std::string sender;
        net::replicate::RegistryUpdate row;
    };
    // Each case breaks one rule. The last one carries a high epoch, which must not help a sender
    // to write a row that belongs to another node.
    const std::vector<Case> cases = {
        {"foreign subnet", kPeer, update("elsewhere", "ep", kPeer, Status::Active, 1)},
        {"not a member", kPeer, update("team", "ep", kPeer, Status::Active, 1)},
        {"tombstoned member", kOther, update("team", "ep", kOther, Status::Active, 1)},
        {"another node's row", kPeer, update("lab", "ep", kOther, Status::Active, 9)},
    };
    for (const auto& c : cases) {
        // The label names the same subnet and node as the row, so both entries are refused
        // together, and both still count: 2.
        const auto result = apply(c.sender, {{c.row.subnet, c.row.instance.node, "x", 1}}, {c.row});
        EXPECT_EQ(result.count, 2u) << c.what;
        EXPECT_TRUE(result.woke.empty()) << c.what;
        // A refused entry is no sign of life. If it marked the sender as heard, bad entries would
        // keep its rows from being evicted as silent.
        EXPECT_TRUE(host->heard.empty()) << c.what;
        EXPECT_EQ(registry_last_admit_ms(*host), std::nullopt) << c.what;
    }
    // Refused rows must not leave an empty registry behind for their subnet either.
    EXPECT_EQ(registry_of_subnet(*host, "elsewhere"), std::nullopt);
    EXPECT_EQ(registry_of_subnet(*host, "team"), std::nullopt);
    EXPECT_TRUE(h.lines->with("REGISTRY_").size() == 1u);  // the hydrate line only

    // A label naming another node is dropped the same way.
    const auto result = apply(kPeer, {{"lab", kOther, "forged", 99}}, {});
    EXPECT_EQ(result.count, 1u);
    EXPECT_TRUE(host->heard.empty());
}

TEST_F(RegistryAdvert, AMergeStampsTheSenderAndRewritesEachFilePretty) {
    auto result =
        apply(kPeer, {{"lab", kPeer, "peer-pc", 3}}, {update("lab", "ep", kPeer, Status::Active, 4)});
    // One label and one row make 2. Nothing woke, because the row arrived for the first time.
    EXPECT_EQ(result, (AdvertResult{2, {}}));
    ASSERT_TRUE(host->heard.contains(kPeer));
    ASSERT_TRUE(registry_last_admit_ms(*host).has_value());
    const auto lab = h.registry_on_disk("lab");
    EXPECT_EQ(lab.node_labels.at(kPeer).label, "peer-pc");
    EXPECT_EQ(lab.by_id.at("ep").at(0).epoch, 4u);
    EXPECT_TRUE(vyn::testing::read_text(h.registry_dir() / "lab.json").starts_with("{\n  \"by_id\""));
    // Heard times also go to a file beside the registries, keyed by sender. The rekey sweep, which
    // has no host to ask, judges liveness from that file.
    const auto heard = vyn::testing::read_text(store::heard_meta_path(h.registry_dir()));
    EXPECT_TRUE(heard.starts_with("{\n  \"" + kPeer + "\": ")) << heard;
    EXPECT_EQ(store::heard_meta_read(h.registry_dir()).count(kPeer), 1u);
}

// A revocation that reaches the roster after the revoked node's rows were
// merged retires them at the next advert from any member, and on disk.
TEST_F(RegistryAdvert, RowsOfANodeTombstonedSinceGoAtTheNextAdvert) {
    // Accepted, because the context at this point was taken before the tombstone was written.
    apply(kOther, {{"lab", kOther, "other-pc", 1}}, {update("lab", "theirs", kOther, Status::Active, 1)});
    ASSERT_TRUE(h.registry_on_disk("lab").by_id.contains("theirs"));
    h.roster({{kPeer, "lab"}, {kOther, "lab"}, {kSelf, "lab"}}, {{kOther, "lab"}});
    // Without taking the context again, the next merge would still judge by the roster from SetUp
    // and keep the rows.
    context = registry_trust_context(h.home);
    apply(kPeer, {}, {update("lab", "ep", kPeer, Status::Active, 1)});
    const auto lab = h.registry_on_disk("lab");
    EXPECT_FALSE(lab.by_id.contains("theirs"));
    EXPECT_FALSE(lab.node_labels.contains(kOther));
    EXPECT_TRUE(lab.by_id.contains("ep"));
    // The 2 is the row "theirs" plus the node's label: labels are dropped and counted along with
    // rows.
    EXPECT_EQ(h.lines->with("REGISTRY_EVICT_TOMBSTONED:lab: 2 row(s)").size(), 1u);
    // The merge has already dropped them, so a direct pass with the same roster finds nothing.
    EXPECT_EQ(registry_host_drop_tombstoned(*host, context.roster), 0u);
}

// Each case first merges the held row, if there is one, at epoch 5 and then the incoming one.
// Waking takes four things together: a held row that is not active, an incoming active one, a
// higher epoch and a node other than this one.
TEST_F(RegistryAdvert, WokeListsOnlyANewerActiveRowOfAnotherNodeThatWasNotActive) {
    struct Case {
        const char* what;
        std::string node;
        std::optional<Status> held;  // held at epoch 5
        Status incoming;
        std::uint64_t epoch;
        bool woke;
    };
    const std::vector<Case> cases = {
        {"dormant to active, newer", kPeer, Status::Dormant, Status::Active, 6, true},
        {"suspended to active, newer", kPeer, Status::Suspended, Status::Active, 6, true},
        {"equal epoch is ignored", kPeer, Status::Dormant, Status::Active, 5, false},
        {"older epoch is ignored", kPeer, Status::Dormant, Status::Active, 4, false},
        {"first arrival", kPeer, std::nullopt, Status::Active, 6, false},
        {"active over active", kPeer, Status::Active, Status::Active, 6, false},
        {"newer but dormant", kPeer, Status::Suspended, Status::Dormant, 6, false},
        {"this node's own row", kSelf, Status::Dormant, Status::Active, 6, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new id per case keeps rows of earlier cases from counting as held ones.
        const std::string id = "ep" + std::to_string(n++);
        if (c.held) {
            ASSERT_EQ(apply(c.node, {}, {update("lab", id, c.node, *c.held, 5)}).count, 1u);
        }
        const auto result = apply(c.node, {}, {update("lab", id, c.node, c.incoming, c.epoch)});
        // The first check asks for exactly this id in the waking cases; the second makes sure that
        // the other cases list nothing at all, not merely something else.
        EXPECT_EQ(result.woke == std::vector<std::string>{id}, c.woke) << c.what;
        EXPECT_EQ(result.woke.empty(), !c.woke) << c.what;
    }
    // An id that wakes twice in one advertisement is listed once.
    ASSERT_EQ(apply(kPeer, {}, {update("lab", "twice", kPeer, Status::Dormant, 5)}).count, 1u);
    // Starting from dormant at 5, the rows go active at 6, dormant at 7 and active at 8. That is
    // two wakes and three counted entries, but one listed id.
    const auto result = apply(
        kPeer, {},
        {update("lab", "twice", kPeer, Status::Active, 6), update("lab", "twice", kPeer, Status::Dormant, 7),
         update("lab", "twice", kPeer, Status::Active, 8)});
    EXPECT_EQ(result, (AdvertResult{3, {"twice"}}));
}

// An advertisement without entries skips the rewrite altogether, unlike one whose entries are all
// refused, as the next test shows.
TEST_F(RegistryAdvert, NothingToApplyDoesNothing) {
    EXPECT_EQ(apply(kPeer, {}, {}), (AdvertResult{0, {}}));
    EXPECT_FALSE(std::filesystem::exists(h.registry_dir()));
}

TEST_F(RegistryAdvert, AllForeignStillRewritesTheFiles) {
    h.registry_file("lab", registry_with_rows(kPeer, 1));
    // The host from SetUp was opened before this file existed, so a second one is needed that
    // holds lab in memory. Once the file is deleted, memory is the sole source it can come back
    // from.
    auto reopened = h.open();
    std::filesystem::remove(h.registry_dir() / "lab.json");
    const std::vector<net::replicate::RegistryUpdate> rows = {
        update("elsewhere", "ep", kPeer, Status::Active, 1)};
    EXPECT_EQ(registry_apply_advert(*reopened, kPeer, {}, rows, context).count, 1u);
    EXPECT_TRUE(std::filesystem::exists(h.registry_dir() / "lab.json"));
}

TEST_F(RegistryAdvert, ASubnetTheNodeNoLongerHoldsGetsNoFileAgain) {
    ASSERT_EQ(apply(kPeer, {}, {update("lab", "ep", kPeer, Status::Active, 1)}).count, 1u);
    ASSERT_TRUE(std::filesystem::exists(h.registry_dir() / "lab.json"));
    // The node leaves lab while an advertisement for it is on its way in: the
    // row is merged in memory, and no file comes back for commands to route by.
    h.subnets({"team"});
    std::filesystem::remove(h.registry_dir() / "lab.json");
    // The context still dates from SetUp, so the row passes the checks and counts. Whether a file
    // is written follows the subnet store as it is on disk now.
    ASSERT_EQ(apply(kPeer, {}, {update("lab", "ep", kPeer, Status::Active, 2)}).count, 1u);
    EXPECT_FALSE(std::filesystem::exists(h.registry_dir() / "lab.json"));
    // Held again, it is written again at the next change, from what was merged.
    h.subnets({"lab", "team"});
    ASSERT_EQ(apply(kPeer, {}, {update("lab", "ep", kPeer, Status::Active, 3)}).count, 1u);
    EXPECT_EQ(h.registry_on_disk("lab").by_id.at("ep").at(0).epoch, 3u);
}

// ---- Evictions ----

TEST_F(RegistryAdvert, ASilentNodeLosesItsRowsJustPastTheWindow) {
    ASSERT_EQ(apply(kPeer, {}, {update("lab", "ep", kPeer, Status::Active, 1)}).count, 1u);
    {
        // These rows go straight into memory under the registries lock. Sent as an advertisement,
        // the other node's row would mark that node as heard, and the never-heard case would be
        // lost.
        std::lock_guard guard(host->registries_lock);
        (void)reg::registry_apply_instance(host->registries["lab"], "own", row_of(kSelf, Status::Active, 1));
        (void)reg::registry_apply_instance(host->registries["lab"], "never",
                                           row_of(kOther, Status::Active, 1));
    }
    // The merge took this from the real clock, so the times below are offsets from it and not
    // fixed numbers.
    const std::uint64_t heard_at = host->heard.at(kPeer);
    // The node never heard in this run goes at once; this node's own rows never.
    EXPECT_EQ(registry_evict_silent_at(*host, 300'000, heard_at + 300'000), 1u);
    EXPECT_EQ(h.lines->with("REGISTRY_EVICT:"),
              std::vector<std::string>{"REGISTRY_EVICT:lab: 1 row(s) from silent node(s)"});
    // Exactly 300,000 ms of silence is still within the window, so the peer keeps its row.
    EXPECT_EQ(registry_evict_silent_at(*host, 300'000, heard_at + 300'000), 0u);
    // A heard time in the future counts as now.
    EXPECT_EQ(registry_evict_silent_at(*host, 300'000, heard_at - 5), 0u);
    // One millisecond past the window is enough.
    EXPECT_EQ(registry_evict_silent_at(*host, 300'000, heard_at + 300'001), 1u);
    const auto lab = h.registry_on_disk("lab");
    EXPECT_EQ(lab.by_id.size(), 1u);
    EXPECT_TRUE(lab.by_id.contains("own"));
}

TEST_F(RegistryAdvert, RowsLeftOfflineTooLongAreEvictedWithALine) {
    ASSERT_EQ(apply(kPeer, {}, {update("lab", "ep", kPeer, Status::Offline, 1)}).count, 1u);
    // The first pass that sees the row offline starts its age at 10,000. At 11,000 the age equals
    // the limit of 1,000 and the row stays; at 11,001 it is past the limit and goes.
    EXPECT_EQ(registry_host_evict_aged_offline_at(*host, 1'000, 10'000), 0u);
    EXPECT_EQ(registry_host_evict_aged_offline_at(*host, 1'000, 11'000), 0u);
    EXPECT_EQ(registry_host_evict_aged_offline_at(*host, 1'000, 11'001), 1u);
    EXPECT_EQ(h.lines->with("REGISTRY_EVICT_OFFLINE:"),
              std::vector<std::string>{"REGISTRY_EVICT_OFFLINE:lab: 1 aged-offline row(s)"});
    EXPECT_TRUE(h.registry_on_disk("lab").by_id.empty());
}

// ---- Rekey sweep and repair eviction ----

class RegistryRekey : public ::testing::Test {
  protected:
    // Four rows test how a claim is matched. The peer's two carry the label "desk" and the machine
    // id, and are the ones to be superseded. "mine" has the same label and machine but belongs to
    // this node, and "ep3" shares the machine id but has no label, so both must stay.
    void SetUp() override {
        reg::SubnetRegistry lab;
        auto old_row = row_of(kPeer, Status::Active, 3);
        old_row.node_label = "desk";
        old_row.machine_id = "m1-machine";
        (void)reg::registry_apply_instance(lab, "ep", old_row);
        (void)reg::registry_apply_instance(lab, "ep2", old_row);
        auto own = old_row;
        own.node = kSelf;
        (void)reg::registry_apply_instance(lab, "mine", own);
        auto unlabelled = row_of(kOther, Status::Active, 3);
        unlabelled.machine_id = "m1-machine";
        (void)reg::registry_apply_instance(lab, "ep3", unlabelled);
        h.registry_file("lab", lab);
    }
    // Sweeps lab for a new key claiming this label and machine, with a window of 300,000 ms. No
    // host takes part: the result shows in the returned notices, the roster, the files and the
    // log.
    std::vector<RekeyNotice> sweep(const std::string& label, const std::string& machine,
                                   std::uint64_t now = 1'000'000) {
        return registry_rekey_sweep(roster, RekeyClaim{"lab", kNew, label, machine},
                                    RekeySweepEnv{h.registry_dir(), kSelf, 300'000, now, h.hooks().log});
    }
    const std::string kNew = std::string(64, 'd');
    HostHome h;
    store::RosterStore roster;
};

TEST_F(RegistryRekey, ASilentOldKeyIsSupersededAndTheBrainDropsItsRowsAtItsNextPass) {
    // Opened before the sweep, so this host holds all four rows in memory and learns of the change
    // through the repair file.
    auto host = h.open();
    ASSERT_EQ(host->registries.at("lab").by_id.size(), 4u);

    const auto notices = sweep("desk", "m1-machine");
    // One notice per old key, although the peer holds two rows. It has no heard time on disk and
    // therefore counts as silent.
    EXPECT_EQ(notices, (std::vector<RekeyNotice>{{"desk", "m1-machine", kPeer, kNew}}));
    EXPECT_TRUE(store::roster_is_tombstoned(roster, "lab", kPeer));
    EXPECT_FALSE(store::roster_is_tombstoned(roster, "lab", kSelf));
    // The line shortens the machine id and both keys to their first eight characters.
    EXPECT_EQ(
        h.lines->with("MACHINE_REKEYED:"),
        std::vector<std::string>{"MACHINE_REKEYED:lab machine 'desk' (id m1-machi…): last seen as bbbbbbbb…, "
                                 "now presents dddddddd… (roster tombstoned — awareness only, not a block)"});
    const auto on_disk = h.registry_on_disk("lab");
    EXPECT_FALSE(on_disk.by_id.contains("ep"));
    EXPECT_TRUE(on_disk.by_id.contains("mine"));
    EXPECT_TRUE(on_disk.by_id.contains("ep3"));
    // The old key is queued here for the running host, whose memory the sweep cannot reach.
    EXPECT_EQ(vyn::testing::read_text(store::repair_evict_meta_path(h.registry_dir())),
              "[\n  \"" + kPeer + "\"\n]");

    // Removes ep and ep2 from memory and consumes the file, which is why the pass at the end of
    // the test returns 0.
    EXPECT_EQ(registry_repair_evict(*host), 2u);
    EXPECT_EQ(h.lines->with("REPAIR_EVICT:"),
              std::vector<std::string>{"REPAIR_EVICT:lab: 2 superseded row(s)"});
    EXPECT_FALSE(std::filesystem::exists(store::repair_evict_meta_path(h.registry_dir())));
    EXPECT_EQ(host->registries.at("lab").by_id.size(), 2u);
    EXPECT_EQ(registry_repair_evict(*host), 0u);
}

TEST_F(RegistryRekey, NothingIsSupersededForALiveKeyADifferentMachineOrThisNode) {
    // Heard 300 s before the sweep: still within the window, so live.
    vyn::testing::write_text(store::heard_meta_path(h.registry_dir()),
                             store::heard_meta_text({{kPeer, 700'000}}));
    // 1,000,000 - 700,000 is exactly the window of 300,000 ms, and the edge still counts as live.
    EXPECT_TRUE(sweep("desk", "m1-machine").empty());
    // By 2,000,000 the key is long silent, so the differing machine id is what spares it.
    EXPECT_TRUE(sweep("desk", "other-machine", 2'000'000).empty());
    EXPECT_TRUE(roster.tombstones.empty());
    EXPECT_EQ(h.registry_on_disk("lab").by_id.size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(store::repair_evict_meta_path(h.registry_dir())));
    // Once the key has been silent past the window it goes; this node's row with
    // the same label and machine id stays.
    EXPECT_EQ(sweep("desk", "m1-machine", 1'000'001).size(), 1u);
    EXPECT_TRUE(h.registry_on_disk("lab").by_id.contains("mine"));
}

TEST_F(RegistryRekey, UnreadableInputsChangeNothing) {
    // A subnet without a file ends the sweep quietly; "../lab" is refused for its name, which
    // accounts for the one line counted below.
    EXPECT_TRUE(registry_rekey_sweep(roster, RekeyClaim{"none", kNew, "desk", "m1-machine"},
                                     RekeySweepEnv{h.registry_dir(), kSelf, 300'000, 1, h.hooks().log})
                    .empty());
    EXPECT_TRUE(registry_rekey_sweep(roster, RekeyClaim{"../lab", kNew, "desk", "m1-machine"},
                                     RekeySweepEnv{h.registry_dir(), kSelf, 300'000, 1, h.hooks().log})
                    .empty());
    EXPECT_EQ(h.lines->with("REGISTRY_SUBNET_UNSAFE:").size(), 1u);
    EXPECT_TRUE(roster.tombstones.empty());
}

TEST_F(RegistryRekey, BadRepairFileIsConsumedAndRemovesNothing) {
    auto host = h.open();
    // Valid JSON of the wrong shape. The file is removed all the same, so a bad one is not met
    // again at every later pass.
    vyn::testing::write_text(store::repair_evict_meta_path(h.registry_dir()), "{\"not\": \"an array\"}");
    EXPECT_EQ(registry_repair_evict(*host), 0u);
    EXPECT_FALSE(std::filesystem::exists(store::repair_evict_meta_path(h.registry_dir())));
    EXPECT_EQ(host->registries.at("lab").by_id.size(), 4u);
}

}  // namespace
}  // namespace vyn::brain::registryhost
