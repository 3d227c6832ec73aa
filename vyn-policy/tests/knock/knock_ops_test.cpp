// Knocks in the store: filing one pending knock per party, target and
// direction, the shared hourly arrival limit, expiry at the instant itself,
// who may answer what, and the words an approval ends with.
#include "vyn/policy/knock/knock_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "knock_test_support.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::policy::knock::ops_test {
namespace {

using testing::knock;
// The arrival tests write out ten rows by hand, so they hold only while this limit is 10; a new
// value means new loop bounds and sizes there.
constexpr std::size_t limit = proto::limits::knock_arrivals;
constexpr std::uint64_t hour = 3'600'000;

TEST(KnockNew, ANewKnockIsPendingForADayWithoutPassingTheLargestTime) {
    const Knock k = knock_new("k-1", "alice", "n-a", "bob", TargetTier::Node, {"MSG"}, true, true, 1'000);
    EXPECT_EQ(k.state, KnockState::Pending);
    EXPECT_EQ(k.created_ms, 1'000u);
    EXPECT_EQ(k.expires_ms, 1'000u + 86'400'000u);
    EXPECT_TRUE(k.mutual && k.as_user);
    // Optionals are tested here for presence, not value: a receipt time of 0 would count as set
    // and fail the line.
    EXPECT_FALSE(k.outbound || k.target_node || k.answered || k.receipt_ms);
    EXPECT_EQ(k.provenance, KnockProvenance::HandshakeStamped);
    // Only 615 ms remain before the largest 64-bit value, so adding a day has to stop at
    // 18'446'744'073'709'551'615. A wrapped sum would be 86'399'384, and the knock would be
    // expired from birth.
    EXPECT_EQ(knock("k", 18'446'744'073'709'551'000u).expires_ms, 18'446'744'073'709'551'615u);

    // No tier or flags are passed for this kind of knock: it comes out at endpoint tier with both
    // flags false, and the provenance alone tells it from a handshake's knock.
    const Knock r = knock_new_redeem_request("k-2", "carol", "n-c", "bob", {"MSG"}, 5);
    EXPECT_EQ(r.tier, TargetTier::Endpoint);
    EXPECT_FALSE(r.mutual || r.as_user);
    EXPECT_EQ(r.provenance, KnockProvenance::RedeemMutualRequest);

    const Knock sent = knock_mark_sent_to_node(knock("k-3"), "n-b");
    EXPECT_TRUE(sent.outbound);
    EXPECT_EQ(sent.target_node, "n-b");
    EXPECT_TRUE(knock_mark_outbound(knock("k-4")).outbound);
}

TEST(KnockArrivals, TenPerMachineInASlidingHourAndTheRefusedOneIsNotRecorded) {
    KnockStore s;
    // Rows land at 1'000 to 1'009, one millisecond apart, so that later exactly one of them can
    // fall out of the window.
    for (std::uint64_t i = 0; i < 10; ++i)
        EXPECT_TRUE(knock_arrival_admit(s, "n-a", 1'000 + i, limit)) << i;
    // A refused arrival leaves the list at ten rows. If refusals were recorded, a machine that
    // kept trying would push its own next admission further away.
    EXPECT_FALSE(knock_arrival_admit(s, "n-a", 1'010, limit));
    EXPECT_EQ(s.arrivals.size(), 10u);
    // Ten rows are already stored, yet n-b gets in: the limit counts rows of the arriving node,
    // not the whole list.
    EXPECT_TRUE(knock_arrival_admit(s, "n-b", 1'011, limit));

    // The first row is exactly an hour old: it is dropped and A gets one more.
    EXPECT_TRUE(knock_arrival_admit(s, "n-a", 1'000 + hour, limit));
    // At 3'601'000 the rows from 1'001 to 1'009 are still inside the hour, and the one just
    // admitted makes ten again. The oldest of them is 3'599'999 ms old, one short of leaving.
    EXPECT_FALSE(knock_arrival_admit(s, "n-a", 1'000 + hour, limit));
    EXPECT_EQ(std::ranges::count_if(s.arrivals, [](const ArrivalRow& r) { return r.ts_ms == 1'000; }), 0);
}

TEST(KnockArrivals, ARowStampedInTheFutureStaysAndCounts) {
    KnockStore s;
    // These stamps lie ahead of the 1'000 used as now, as after a clock set back. An unsigned now
    // minus stamp would wrap to a huge age and drop all ten rows, which would lift the limit.
    for (int i = 0; i < 10; ++i)
        s.arrivals.push_back(ArrivalRow{"n-a", 50'000'000});
    EXPECT_FALSE(knock_arrival_admit(s, "n-a", 1'000, limit));
    EXPECT_EQ(s.arrivals.size(), 10u);
}

TEST(KnockExpiry, TheInstantOfExpiryAlreadyCounts) {
    KnockStore s;
    Knock k = knock("k-1");
    k.expires_ms = 1'000;
    s.knocks.push_back(k);
    Knock done = knock("k-2");
    done.expires_ms = 1'000;
    done.state = KnockState::Approved;
    s.knocks.push_back(done);

    EXPECT_NE(knock_find_answerable(s, "k-1", 999), nullptr);
    EXPECT_EQ(knock_find_answerable(s, "k-1", 1'000), nullptr);
    EXPECT_EQ(knock_expire_pending(s, 999), 0u);
    // Both knocks expire at 1'000, but the count is 1 because the sweep touches pending ones only;
    // an approval already given must survive it.
    EXPECT_EQ(knock_expire_pending(s, 1'000), 1u);
    EXPECT_EQ(s.knocks[0].state, KnockState::Expired);
    EXPECT_EQ(s.knocks[1].state, KnockState::Approved);
    EXPECT_EQ(knock_expire_pending(s, 2'000), 0u);
}

TEST(KnockUpsert, OnePendingKnockPerKnockerTargetAndDirection) {
    KnockStore s;
    // The return value tells whether an old knock was replaced: false here, as the store was empty
    // and the knock was added.
    EXPECT_FALSE(knock_store_upsert(s, knock("k-1")));
    // An unrelated knock goes in front so that the one to be replaced sits at index 1. Replacement
    // that removed and appended, or always wrote the first slot, would then show.
    s.knocks.insert(s.knocks.begin(), knock("k-0", 1'000, "zed"));
    // Same knocker, target and direction: replaced in place with the new id.
    EXPECT_TRUE(knock_store_upsert(s, knock("k-2", 2'000)));
    ASSERT_EQ(s.knocks.size(), 2u);
    EXPECT_EQ(s.knocks[1].id, "k-2");
    EXPECT_EQ(s.knocks[1].created_ms, 2'000u);

    // The other direction is kept beside it; a third knock replaces its own kind.
    EXPECT_FALSE(knock_store_upsert(s, knock_mark_outbound(knock("k-3"))));
    EXPECT_TRUE(knock_store_upsert(s, knock_mark_outbound(knock("k-4"))));
    ASSERT_EQ(s.knocks.size(), 3u);
    EXPECT_EQ(s.knocks[1].id, "k-2");
    EXPECT_EQ(s.knocks[2].id, "k-4");

    // An answered knock is never replaced.
    s.knocks[1].state = KnockState::Approved;
    EXPECT_FALSE(knock_store_upsert(s, knock("k-5")));
    EXPECT_EQ(s.knocks.size(), 4u);

    // A same-named endpoint on another node is another knocker.
    EXPECT_FALSE(knock_store_upsert(s, knock("k-6", 1'000, "alice", "bob", "n-other")));
    // The order is now k-0, k-2, k-4, k-5, k-6. Finding k-5 still at index 3 shows that k-6 was
    // added behind it and did not take its place.
    ASSERT_EQ(s.knocks.size(), 5u);
    EXPECT_EQ(s.knocks[3].id, "k-5");
}

TEST(KnockInbox, WhoMayAnswerWhat) {
    // The order of these five matters: the checks below reach the sent copy, the node-wide knock
    // and the denied one as indexes 1, 2 and 3.
    KnockStore s;
    s.knocks.push_back(knock("to-bob"));
    s.knocks.push_back(knock_mark_sent_to_node(knock("sent-copy"), "n-b"));
    Knock node_wide = knock("to-node", 1'000, "alice", "bob");
    node_wide.tier = TargetTier::Node;
    s.knocks.push_back(node_wide);
    Knock denied = knock("denied");
    denied.state = KnockState::Denied;
    s.knocks.push_back(denied);
    s.knocks.push_back(knock("to-carol", 1'000, "alice", "carol"));

    auto ids = [](const std::vector<Knock>& ks) {
        std::vector<std::string> out;
        for (const auto& k : ks)
            out.push_back(k.id);
        return out;
    };
    EXPECT_EQ(ids(knock_inbox(s, "bob", false, 2'000)), (std::vector<std::string>{"to-bob"}));
    // With the flag true the node-tier knock is listed although its target is bob and the name
    // asked for is engine-room, so the tier decides here and not the name.
    EXPECT_EQ(ids(knock_inbox(s, "engine-room", true, 2'000)), (std::vector<std::string>{"to-node"}));
    EXPECT_TRUE(knock_inbox(s, "bob", false, 1'000 + 86'400'000).empty());

    EXPECT_EQ(knock_find_answerable(s, "sent-copy", 2'000), nullptr);
    EXPECT_EQ(knock_find_answerable(s, "denied", 2'000), nullptr);
    // The result points into the vector itself, so a caller must not add or erase knocks while
    // holding it.
    EXPECT_EQ(knock_find_answerable(s, "to-node", 2'000), &s.knocks[2]);

    // An arriving answer finds the sent copy only by id, target and node.
    EXPECT_EQ(knock_find_outbound(s, "sent-copy", "bob", "n-b"), &s.knocks[1]);
    EXPECT_EQ(knock_find_outbound(s, "sent-copy", "bob", "n-x"), nullptr);
    EXPECT_EQ(knock_find_outbound(s, "sent-copy", "carol", "n-b"), nullptr);
    // A knock that was never sent is not found even with the right id and target, and an empty
    // node name does not stand for its unset target node.
    EXPECT_EQ(knock_find_outbound(s, "to-bob", "bob", ""), nullptr);

    // The receipt goes on the first knock with the id, whatever its state.
    ASSERT_NE(knock_set_receipt(s, "denied", 77), nullptr);
    EXPECT_EQ(s.knocks[3].receipt_ms, 77u);
    EXPECT_EQ(knock_set_receipt(s, "nobody", 77), nullptr);
}

TEST(ApprovalOutcome, KindsAndTexts) {
    using V = std::vector<std::string>;
    struct Case {
        V granted, pending;
        ApprovalOutcome::Kind kind;
        std::string text;
    } cases[] = {
        {{"MSG", "DIGEST"}, {}, ApprovalOutcome::Kind::Approved, "approved — granted MSG, DIGEST"},
        {{"MSG", "DIGEST"},
         {"RC_VIEW"},
         ApprovalOutcome::Kind::Partial,
         "PARTIALLY approved — granted MSG, DIGEST; RC_VIEW still pending, which only the engine room can "
         "answer"},
        {{},
         {"RC_VIEW", "WAKE"},
         ApprovalOutcome::Kind::NotApproved,
         "not approved — RC_VIEW, WAKE stays pending, which only the engine room can answer"},
        {{},
         {},
         ApprovalOutcome::Kind::NotApproved,
         "not approved —  stays pending, which only the engine room can answer"},
    };
    // The kind follows from which lists are empty: something granted and nothing pending is
    // Approved, both filled is Partial, and nothing granted is NotApproved, even with nothing
    // pending.
    for (const auto& c : cases) {
        const ApprovalOutcome out = approval_outcome_new(c.granted, c.pending, "the engine room");
        EXPECT_EQ(out.kind, c.kind) << c.text;
        EXPECT_EQ(approval_outcome_text(out), c.text);
        EXPECT_EQ(approval_outcome_not_full(out), c.kind != ApprovalOutcome::Kind::Approved);
    }
    EXPECT_TRUE(approval_outcome_new({}, {}, "the engine room").pending.empty());
}

TEST(ApprovalOutcome, OnlyAFullApprovalSettlesTheKnock) {
    Knock k = knock("k-1");
    // A partial outcome returns false and changes nothing, so the knock stays pending for whoever
    // can answer the rest.
    EXPECT_FALSE(knock_settle_approval(k, approval_outcome_new({"MSG"}, {"RC_VIEW"}, "x")));
    EXPECT_EQ(k.state, KnockState::Pending);
    EXPECT_FALSE(k.answered);
    EXPECT_TRUE(knock_settle_approval(k, approval_outcome_new({"MSG"}, {}, "x")));
    EXPECT_EQ(k.state, KnockState::Approved);
    EXPECT_EQ(k.answered, Directionality::OneWay);
    // The same full approval is turned down the second time because the knock is no longer
    // pending.
    EXPECT_FALSE(knock_settle_approval(k, approval_outcome_new({"MSG"}, {}, "x")));

    Knock mutual = knock("k-2");
    // The direction of the answer is taken from the knock's own flag; the outcome passed in is the
    // same as for the one-way knock above.
    mutual.mutual = true;
    EXPECT_TRUE(knock_settle_approval(mutual, approval_outcome_new({"MSG"}, {}, "x")));
    EXPECT_EQ(mutual.answered, Directionality::Mutual);
}

}  // namespace
}  // namespace vyn::policy::knock::ops_test
