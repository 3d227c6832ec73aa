// The registry, notification and seal steps of the pump, driven with a send
// that records what would go on the wire.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../registryhost/registry_host_fixture.hpp"
#include "vyn/brain/pumpsteps/discover.hpp"
#include "vyn/brain/pumpsteps/notif_sync.hpp"
#include "vyn/brain/pumpsteps/pump_steps.hpp"
#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/seal/seal_store.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::brain::pumpsteps {
namespace {

namespace fx = registryhost::fixture;
namespace rp = net::replicate;

// Stands in for the wire: every call of the function from send() adds one entry, so the size of
// `streams` is the number of streams a step opened, and an empty list means it never sent.
struct Sent {
    std::vector<std::string> streams;
    StepSend send() {
        // Captures `this`, so the Sent object has to outlive the step that uses the function. The
        // empty return value is a success.
        return [this](std::string_view bytes) -> StepResult {
            streams.emplace_back(bytes);
            return {};
        };
    }
};

// Payloads are newline-delimited records, each ended by a newline, so counting newlines counts
// records.
std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(NotifStep, SendsTheSubnetsSharedRowsAndOpensNoStreamWithoutThem) {
    vyn::testing::ScratchDir dir;
    const auto db_path = dir.path() / "identity" / "notifs.db";
    {
        // The inner scope closes this handle before the step opens the same file by its path.
        auto db = store::notifs_open(db_path);
        ASSERT_TRUE(db);
        auto epoch = store::epoch_open_at(dir.path() / "epoch");
        ASSERT_TRUE(store::notif_insert(*db, fx::kSelf, epoch, "lab", "note", "a", "shared", store::NotifScope::Subnet,
                                        std::nullopt, std::nullopt));
        ASSERT_TRUE(store::notif_insert(*db, fx::kSelf, epoch, "lab", "note", "a", "mine", store::NotifScope::Node,
                                        std::nullopt, std::nullopt));
        // "quiet" has a row, but only a node-scoped one, which makes it a different case from a
        // subnet with no rows.
        ASSERT_TRUE(store::notif_insert(*db, fx::kSelf, epoch, "quiet", "note", "a", "here only",
                                        store::NotifScope::Node, std::nullopt, std::nullopt));
    }
    Sent sent;
    ASSERT_TRUE(notif_step_run(db_path, "lab", sent.send()));
    ASSERT_EQ(sent.streams.size(), 1u);
    EXPECT_EQ(line_count(sent.streams[0]), 1u);
    EXPECT_NE(sent.streams[0].find("shared"), std::string::npos);
    EXPECT_EQ(sent.streams[0].find("mine"), std::string::npos);

    // Only node rows, no rows, and a store that is not there yet: no stream.
    for (const auto& [path, subnet] : {std::pair{db_path, "quiet"}, std::pair{db_path, "none"},
                                       std::pair{dir.path() / "fresh" / "notifs.db", "lab"}}) {
        Sent none;
        // Having nothing to send is a success.
        EXPECT_TRUE(notif_step_run(path, subnet, none.send()));
        EXPECT_TRUE(none.streams.empty()) << subnet;
    }
    // The step's open creates a store that was missing, along with its directory, so even a run
    // that sends nothing leaves a file behind.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "fresh" / "notifs.db"));
}

TEST(NotifStep, ASendFailureIsTheRunsError) {
    vyn::testing::ScratchDir dir;
    const auto db_path = dir.path() / "notifs.db";
    {
        auto db = store::notifs_open(db_path);
        auto epoch = store::epoch_open_at(dir.path() / "epoch");
        ASSERT_TRUE(store::notif_insert(*db, fx::kSelf, epoch, "lab", "note", "a", "x", store::NotifScope::Subnet,
                                        std::nullopt, std::nullopt));
    }
    // The send fails on its first call, and its text must come back unchanged as the step's own
    // error.
    auto ran = notif_step_run(db_path, "lab", [](std::string_view) -> StepResult {
        return std::unexpected(net::pump::PumpError{"stream refused"});
    });
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text, "stream refused");
}

// Only the token and the minter matter to these tests. A minter reads "subnet:name@node", or
// "name@node" when it is not qualified with a subnet.
store::SealRecord seal_of(std::string token, std::string minter) {
    store::SealRecord seal;
    seal.token = std::move(token);
    seal.content_hash = std::string(64, '0');
    seal.minter = std::move(minter);
    seal.minted_at = 1;
    seal.ceremony_kind = "totp";
    return seal;
}

TEST(SealStep, SendsOnlySealsQualifiedWithTheSubnetAndNothingForADamagedStore) {
    vyn::testing::ScratchDir dir;
    const auto seals = dir.path() / "seals.json";
    store::SealStore held;
    // One seal for "alpha", one for "beta" and one without a subnet. A run for "alpha" sends a
    // single line, so the unqualified seal is left out and does not count as belonging everywhere.
    held.records = {seal_of("aaaaaaaaaa", "alpha:ann@" + fx::kSelf), seal_of("bbbbbbbbbb", "beta:ben@" + fx::kSelf),
                    seal_of("cccccccccc", "cat@" + fx::kSelf)};
    ASSERT_TRUE(store::seal_store_write(held, seals));

    Sent alpha;
    // No enrollments file was written; the step takes that as having none and does not fail.
    ASSERT_TRUE(seal_step_run(seals, dir.path() / "enrollments.json", "alpha", alpha.send()));
    ASSERT_EQ(alpha.streams.size(), 1u);
    EXPECT_EQ(line_count(alpha.streams[0]), 1u);
    EXPECT_NE(alpha.streams[0].find("aaaaaaaaaa"), std::string::npos);

    // No held seal names "gamma", so no stream is opened at all, not even an empty one.
    Sent gamma;
    ASSERT_TRUE(seal_step_run(seals, dir.path() / "enrollments.json", "gamma", gamma.send()));
    EXPECT_TRUE(gamma.streams.empty());

    vyn::testing::write_text(seals, "{ not json");
    Sent damaged;
    // A store that cannot be parsed does not fail the step; the run succeeds and sends nothing.
    ASSERT_TRUE(seal_step_run(seals, dir.path() / "enrollments.json", "alpha", damaged.send()));
    EXPECT_TRUE(damaged.streams.empty());
}

TEST(SealStep, SealLinesComeBeforeEnrollmentLines) {
    store::EnrollmentRecord enrollment{"ab", "12345678", "alpha", 1, "totp"};
    const std::vector<store::SealRecord> seals{seal_of("aaaaaaaaaa", "alpha:ann@" + fx::kSelf)};
    const std::string payload = seal_sync_payload(seals, std::vector{enrollment}, "alpha");
    // The count has to come first: if the enrollment line were missing, find() would return npos
    // and the comparison below would still pass.
    ASSERT_EQ(line_count(payload), 2u);
    // The closing quote in the first pattern keeps it from matching inside "seal_enrollment".
    EXPECT_LT(payload.find("\"seal\""), payload.find("seal_enrollment"));
}

rp::RegistryUpdate row_in(const std::string& subnet, const std::string& endpoint) {
    return rp::RegistryUpdate{subnet, endpoint, fx::row_of(fx::kSelf, net::registry::Status::Active, 5)};
}

// Starts from the default access store and adds a single rule, which denies the DISCOVER surface
// on one endpoint to one node. Other endpoints and other nodes keep the default answer.
DiscoverContext gate_denying(const std::string& endpoint, const std::string& node) {
    DiscoverContext gate;
    gate.access = policy::access::access_store_default();
    policy::access::AccessRule deny;
    deny.subject = policy::access::Subject::node(node);
    deny.surfaces = {"DISCOVER"};
    deny.decision = policy::access::RuleDecision::Deny;
    // The call returns a reference into the gate's store, so pushing the rule changes the gate
    // itself.
    policy::access::access_endpoint_acl_mut(*gate.access, endpoint).rules.push_back(deny);
    gate.own_node = fx::kSelf;
    return gate;
}

TEST(RegistryPayload, KeepsTheSubnetsLabelAndOnlyTheEndpointsThePeerMayDiscover) {
    const std::vector<rp::RegistryFeedRecord> entries{
        row_in("lab", "ann"), row_in("lab", "hidden"), row_in("other", "ann"),
        rp::NodeLabelUpdate{"lab", fx::kSelf, "lab-pc", 7}, rp::NodeLabelUpdate{"other", fx::kSelf, "lab-pc", 7}};
    const DiscoverContext gate = gate_denying("hidden", fx::kPeer);

    const std::string to_peer = registry_sync_payload(entries, "lab", fx::kPeer, gate);
    // Three of the five entries belong to "lab": two rows and a label. The rule takes out
    // "hidden", which leaves 3 - 1 = 2 lines.
    EXPECT_EQ(line_count(to_peer), 2u);
    EXPECT_NE(to_peer.find("\"ann\""), std::string::npos);
    EXPECT_EQ(to_peer.find("hidden"), std::string::npos);
    EXPECT_NE(to_peer.find("\"label\""), std::string::npos);

    // The rule names one node; another still sees the endpoint.
    EXPECT_EQ(line_count(registry_sync_payload(entries, "lab", fx::kOther, gate)), 3u);

    // A peer that may discover nothing still learns this node's label.
    DiscoverContext closed = gate_denying("ann", fx::kPeer);
    // A copy of the rules, so that no reference into the store is held while the next call looks
    // up another endpoint's list.
    const auto ann_rules = policy::access::access_endpoint_acl_mut(*closed.access, "ann").rules;
    policy::access::access_endpoint_acl_mut(*closed.access, "hidden").rules = ann_rules;
    const std::string label_only = registry_sync_payload(entries, "lab", fx::kPeer, closed);
    // Both "lab" endpoints are denied now, and the label is not subject to the rules, so 3 - 2 = 1
    // line is left.
    EXPECT_EQ(line_count(label_only), 1u);
    EXPECT_NE(label_only.find("\"label\""), std::string::npos);

    EXPECT_TRUE(registry_sync_payload(entries, "empty", fx::kPeer, gate).empty());
}

TEST(Discover, EngineRoomOwnNodeAndADegradedStore) {
    DiscoverContext gate;
    gate.access = policy::access::access_store_default();
    gate.own_node = fx::kSelf;
    // With no rule of its own, an ordinary endpoint is open to a peer under the default store.
    EXPECT_TRUE(discover_allows(gate, "ann", fx::kPeer));
    // Offline, or online without the asker listed: hidden, from this node too.
    EXPECT_FALSE(discover_allows(gate, "engine-room", fx::kPeer));
    EXPECT_FALSE(discover_allows(gate, "engine-room", fx::kSelf));
    // The engine room is judged by its own list and its online state. The braces list kPeer alone,
    // so kPeer gets in and kOther does not, although the access store is the same for both.
    gate.engine_room = policy::engineroom::EngineRoom{"lab", "a", {fx::kPeer}, 1};
    gate.engine_room_offline = false;
    EXPECT_TRUE(discover_allows(gate, "engine-room", fx::kPeer));
    EXPECT_FALSE(discover_allows(gate, "engine-room", fx::kOther));

    // Without an access store the answer turns to denial for peers, while this node still sees its
    // own endpoint.
    gate.access.reset();
    EXPECT_FALSE(discover_allows(gate, "ann", fx::kPeer));
    EXPECT_TRUE(discover_allows(gate, "ann", fx::kSelf));
}

TEST(RegistryStep, AdvertiseNowMakesItDueOnceAndIsConsumed) {
    vyn::testing::ScratchDir dir;
    const auto paths = net::pump::pump_paths_in(dir.path());
    auto step = registry_pump_step(dir.path(), paths, net::pump::PumpPeriods{}, nullptr);
    EXPECT_FALSE(step.trigger_pending());
    vyn::testing::write_text(paths.advertise_now, "");
    // Asking has a side effect: trigger_pending() deletes the file when it finds it, so the first
    // call answers true and the next one false. A caller has to act on the answer it gets, since
    // asking again loses the trigger.
    EXPECT_TRUE(step.trigger_pending());
    EXPECT_FALSE(std::filesystem::exists(paths.advertise_now));
    EXPECT_FALSE(step.trigger_pending());
    // The registry period that a default PumpPeriods gives.
    EXPECT_EQ(step.period(), std::chrono::milliseconds(30'000));
}

// A tombstone the last pass did not have makes every connected peer due for
// one fresh dial (its roster exchange carries the tombstone); the first look
// and a pass with nothing new make none, and a peer is dialed once per news.
TEST(RegistryStep, ANewTombstoneMakesEachPeerDueForOneDial) {
    RegistryStepState state;
    store::RosterStore roster;
    roster.tombstones = {{"aa", "lab", "1"}};
    // The roster already holds a tombstone here. The first call only stores what is there, so
    // starting up does not make every peer due.
    EXPECT_FALSE(registry_tombstones_news(state, roster)) << "the first look only learns";
    EXPECT_FALSE(registry_tombstone_push_due(state, "p1"));
    EXPECT_FALSE(registry_tombstones_news(state, roster));

    // A pass counts as news when it holds a tombstone the previous one lacked: "aa" was known,
    // "bb" was not.
    roster.tombstones.push_back({"bb", "lab", "2"});
    EXPECT_TRUE(registry_tombstones_news(state, roster));
    // Asking marks the peer as served for this news, so the second call for "p1" is false while
    // "p2" still has its own turn.
    EXPECT_TRUE(registry_tombstone_push_due(state, "p1"));
    EXPECT_FALSE(registry_tombstone_push_due(state, "p1")) << "once per news, whatever its subnets";
    EXPECT_TRUE(registry_tombstone_push_due(state, "p2"));

    // The same node tombstoned in another subnet is news again.
    roster.tombstones.push_back({"bb", "ops", "3"});
    EXPECT_TRUE(registry_tombstones_news(state, roster));
    // "p1" was already served for the earlier news; the new one makes it due again.
    EXPECT_TRUE(registry_tombstone_push_due(state, "p1"));
    // A pass without news must not reset who has been served, or "p1" would be dialed again on
    // every pass.
    EXPECT_FALSE(registry_tombstones_news(state, roster));
    EXPECT_FALSE(registry_tombstone_push_due(state, "p1"));
}

TEST(StepTable, SealRunsOnTheNotificationPeriod) {
    vyn::testing::ScratchDir dir;
    net::pump::PumpPeriods periods;
    // Only the notification period is set, and both the second and the third step must follow it.
    periods.notif = std::chrono::milliseconds(60'000);
    const auto steps = brain_pump_steps(dir.path(), net::pump::pump_paths_in(dir.path()), periods, nullptr);
    // The position in the table is part of what is checked, so adding or moving a step means
    // changing the indexes below.
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].name, "registry");
    EXPECT_EQ(steps[1].period(), std::chrono::milliseconds(60'000));
    EXPECT_EQ(steps[2].name, "seal");
    EXPECT_EQ(steps[2].period(), std::chrono::milliseconds(60'000));
    // In an empty home neither step has a trigger waiting, so only the period can make them due.
    EXPECT_FALSE(steps[1].trigger_pending());
    EXPECT_FALSE(steps[2].trigger_pending());
}

// Joins the registry host's fixture with the gtest base, so a test can call its helpers for
// subnets, roster and endpoints directly.
class RegistryStepPass : public fx::HostHome, public ::testing::Test {};

TEST_F(RegistryStepPass, SendsOwnRowsPerSubnetAndOnlyLabelsWhenAccessIsUnreadable) {
    subnets({"lab", "other"});
    roster({{fx::kPeer, "lab"}, {fx::kPeer, "other"}});
    // The callback sets the endpoint's home subnet, so its row belongs to "lab" although the node
    // is in "other" as well.
    endpoint("bob", "ready_agent", [](store::InfoJson& record) { record.home_subnet = "lab"; });
    auto host = open();
    RegistryStepState state;
    state.home = home;
    state.paths = net::pump::pump_paths_in(home);
    // Copies the pointer to the log, not the fixture, and takes the log's lock for each line it
    // adds.
    state.log = [l = lines](std::string_view line) {
        std::lock_guard guard(l->lock);
        l->all.emplace_back(line);
    };
    // Must run before the step runs of a pass: it loads into `state` what they share, the access
    // store among them.
    registry_step_begin_pass(state, host.get(), registryhost::now_unix_ms_or_zero());

    Sent lab;
    ASSERT_TRUE(registry_step_run(state, host.get(), "lab", fx::kPeer, lab.send()));
    ASSERT_EQ(lab.streams.size(), 1u);
    EXPECT_NE(lab.streams[0].find("\"bob\""), std::string::npos);
    EXPECT_NE(lab.streams[0].find("\"label\""), std::string::npos);
    Sent nowhere;
    ASSERT_TRUE(registry_step_run(state, host.get(), "elsewhere", fx::kPeer, nowhere.send()));
    // This node is not in "elsewhere", so there is neither a row nor a label to send.
    EXPECT_TRUE(nowhere.streams.empty());

    vyn::testing::write_text(store::access_path_in(home), "{ broken");
    // The broken file takes effect with a new pass. The warning is logged here, once, before any
    // peer is served.
    registry_step_begin_pass(state, host.get(), registryhost::now_unix_ms_or_zero());
    EXPECT_EQ(lines->with("ACCESS_STORE_DEGRADED withholding all DISCOVER advertisement: ").size(), 1u);
    Sent degraded;
    ASSERT_TRUE(registry_step_run(state, host.get(), "lab", fx::kPeer, degraded.send()));
    ASSERT_EQ(degraded.streams.size(), 1u);
    // With access unreadable the endpoint row is withheld, and the one line left is this node's
    // label.
    EXPECT_EQ(line_count(degraded.streams[0]), 1u);
    EXPECT_EQ(degraded.streams[0].find("\"bob\""), std::string::npos);
}

}  // namespace
}  // namespace vyn::brain::pumpsteps
