// The notification sync: the payload of one subnet and the merge of what a
// peer sent, judged against this node's subnets and roster.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../registryhost/registry_host_fixture.hpp"
#include "vyn/brain/pumpsteps/notif_sync.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::brain::pumpsteps {
namespace {

namespace fx = registryhost::fixture;
using O = SyncMergeOutcome;

// The id is the sending peer's node id, a colon and a number, so `n` keeps rows of one test apart.
// A test with another sender must overwrite notif_id.
store::NotifRow peer_row(std::string subnet, std::uint64_t n, store::NotifScope scope = store::NotifScope::Subnet) {
    store::NotifRow row;
    row.notif_id = fx::kPeer + ":" + std::to_string(n);
    row.subnet = std::move(subnet);
    row.kind = "note";
    row.from_id = "ann";
    row.body = "hello";
    row.created_ms = 100;
    row.scope = scope;
    return row;
}

// Takes the row by value, so a test can keep its own copy, change it and send it again.
net::notif::NotifRecord record_of(store::NotifRow row) {
    return net::notif::NotifRecord{net::notif::Row{std::move(row)}};
}

// Each test starts with an empty store and a view in which this node belongs to "lab" only. Its
// roster has kPeer as a current member and kOther as a tombstoned one.
class NotifSync : public ::testing::Test {
  protected:
    vyn::testing::ScratchDir dir;
    // `dir` must stay declared above `db`: members are initialised in order of declaration, and
    // the open needs the directory's path.
    store::Database db = *store::notifs_open(dir.path() / "notifs.db");
    MembershipView view{{"lab"}, {}};
    void SetUp() override {
        store::roster_upsert(view.roster, "lab", fx::kPeer, "p", "m", std::nullopt, "0", 1);
        store::roster_upsert(view.roster, "lab", fx::kOther, "o", "m", std::nullopt, "0", 1);
        // kOther is on the roster and tombstoned too, which makes a removed member a different
        // case from a sender the roster has never held.
        store::roster_add_tombstone(view.roster, "lab", fx::kOther, "0");
    }
};

TEST_F(NotifSync, MergesByMembershipAndOnlyMovesARowForward) {
    store::NotifRow row = peer_row("lab", 1);
    // Both rows come from a valid member, so the subnet alone decides. The row for "elsewhere"
    // gets an outcome of its own and is not a failure of the merge.
    const std::vector<net::notif::NotifRecord> first{record_of(row), record_of(peer_row("elsewhere", 2))};
    auto outcomes = notif_sync_merge(db, fx::kSelf, fx::kPeer, first, view);
    ASSERT_FALSE(outcomes.failure) << *outcomes.failure;
    EXPECT_EQ(outcomes.outcomes, (std::vector{O::Inserted, O::NotOurSubnet}));

    // Sending the identical row again changes nothing, so a repeated sync reports Unchanged.
    auto again = notif_sync_merge(db, fx::kSelf, fx::kPeer, std::vector{record_of(row)}, view);
    ASSERT_FALSE(again.failure);
    EXPECT_EQ(again.outcomes, std::vector{O::Unchanged});

    // The same id now carries more state, a dismissal and a name in `seen`, and the merge takes
    // both into the stored row.
    row.dismissed = true;
    row.seen = {"zed"};
    auto forward = notif_sync_merge(db, fx::kSelf, fx::kPeer, std::vector{record_of(row)}, view);
    ASSERT_FALSE(forward.failure);
    EXPECT_EQ(forward.outcomes, std::vector{O::Updated});
    auto stored = store::notif_get(db, row.notif_id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->dismissed);
    EXPECT_EQ((*stored)->seen, std::vector<std::string>{"zed"});
}

TEST_F(NotifSync, ATombstonedOrUnknownSenderStoresNothing) {
    // The first sender is tombstoned in "lab"; the second is a 64-character id that is on no
    // roster.
    for (const auto& sender : {fx::kOther, std::string(64, 'd')}) {
        store::NotifRow row = peer_row("lab", 9);
        // The id is rewritten to carry the sender's own prefix, so the row looks like one of its
        // own and membership is what decides.
        row.notif_id = sender + ":9";
        auto outcomes = notif_sync_merge(db, fx::kSelf, sender, std::vector{record_of(row)}, view);
        ASSERT_FALSE(outcomes.failure);
        EXPECT_EQ(outcomes.outcomes, std::vector{O::PeerNotMember});
        auto stored = store::notif_get(db, row.notif_id);
        // Two levels: the outer result says the read worked, the inner optional says whether a row
        // was found.
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->has_value());
    }
}

// The store turning a row away is a failed join: the batch stops there, what
// came before stays joined, and nothing after it is looked at.
TEST_F(NotifSync, ARefusedJoinStopsTheBatchAndNamesTheRow) {
    const store::NotifRow before = peer_row("lab", 1);
    // Node scope is what sets this row apart from its neighbours, and the store refuses to join
    // it.
    const store::NotifRow refused = peer_row("lab", 3, store::NotifScope::Node);
    const store::NotifRow after = peer_row("lab", 4);
    auto merged = notif_sync_merge(db, fx::kSelf, fx::kPeer,
                                   std::vector{record_of(before), record_of(refused), record_of(after)}, view);
    ASSERT_TRUE(merged.failure);
    EXPECT_TRUE(merged.failure->starts_with("notif join " + refused.notif_id + ": ")) << *merged.failure;
    // Outcomes cover only the rows before the failure, so the list is shorter than the batch: one
    // entry for three records.
    EXPECT_EQ(merged.outcomes, std::vector{O::Inserted});
    for (const auto& [row, kept] : {std::pair{before, true}, std::pair{refused, false}, std::pair{after, false}}) {
        auto stored = store::notif_get(db, row.notif_id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->has_value(), kept) << row.notif_id;
    }
}

TEST_F(NotifSync, AStoreThatCannotListFailsThePayloadAsAListing) {
    // The handle stays open but the table is gone, so the listing query itself fails.
    ASSERT_TRUE(db.exec("DROP TABLE notifs"));
    auto payload = notif_sync_payload(db, "lab");
    ASSERT_FALSE(payload);
    EXPECT_TRUE(payload.error().starts_with("notif list: ")) << payload.error();
}

TEST_F(NotifSync, PayloadLeavesOutNodeRowsAndKeepsDismissedOnes) {
    auto epoch = store::epoch_open_at(dir.path() / "epoch");
    auto kept = store::notif_insert(db, fx::kSelf, epoch, "lab", "note", "a", "one", store::NotifScope::Subnet,
                                    std::nullopt, std::nullopt);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(store::notif_insert(db, fx::kSelf, epoch, "lab", "note", "a", "two", store::NotifScope::Node,
                                    std::nullopt, std::nullopt));
    // Dismissing does not take a row out of the payload; it travels with its flag set, which is
    // how a peer gets to know of it.
    ASSERT_TRUE(store::notif_dismiss(db, kept->notif_id));
    auto payload = notif_sync_payload(db, "lab");
    ASSERT_TRUE(payload);
    // Decoding the payload, instead of searching its text, lets the test check the flag on the row
    // that was sent.
    net::wire::NdjsonDecoder<net::notif::NotifRecord> decoder;
    auto records = net::wire::ndjson_decode_batch(decoder, *payload);
    ASSERT_EQ(records.size(), 1u);
    const auto& sent = std::get<net::notif::Row>(records[0]).row;
    EXPECT_EQ(sent.notif_id, kept->notif_id);
    EXPECT_TRUE(sent.dismissed);
}

}  // namespace
}  // namespace vyn::brain::pumpsteps
