/*
 * Checks where a new notification goes and what the attempt leaves behind. Most tests post through
 * the fixture, then compare the returned routing with the stored row, the endpoint spools and the
 * render calls. Routing says whether the row was delivered here, assigned to another node, left
 * pending or expired; the delivery inside it says separately how the spool write went. The routing
 * table test inserts and routes in two steps so that it can supply its own node id and registry
 * map.
 */
#include <gtest/gtest.h>

#include "notif_fixture.hpp"
#include "vyn/msg/notif/notif_delivery.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::msg {
namespace {

using msg_test::notif_origin;
using msg_test::NotifHome;
using msg_test::SpooledRow;
using RKind = NotifRouting::Kind;
using DKind = NotifDelivery::Kind;

class NotifPost : public ::testing::Test, public NotifHome {
  protected:
    // The audience is loaded on each call, so subnets and overrides made just before a post are
    // taken into account. Time is passed in rather than read from a clock, which keeps the expiry
    // and surfacing checks exact.
    NotifOutcome<NotifPosted> post(store::NotifScope scope = store::NotifScope::Subnet,
                                   std::optional<std::string> key = std::nullopt,
                                   std::optional<std::uint64_t> expires = std::nullopt, std::uint64_t now = 100) {
        return notif_post(db, notif_origin, epoch, "lab", "agent", "x", "hello", scope, key, expires,
                          notif_audience_load(), root, now, hooks);
    }
    NotifOutcome<NotifPosted> post_to(const std::string& to_id) {
        return notif_post_to(db, notif_origin, epoch, "lab", "knock", "x", to_id, "hello", store::NotifScope::Node,
                             std::nullopt, std::nullopt, notif_audience_load(), root, 100, hooks);
    }
};

// Liveness is settled before activity is compared: "c" has the highest time, 50, but is offline,
// so the choice is between 5 and 9 and "b" wins.
TEST_F(NotifPost, GoesToTheMostRecentlyActiveLiveEndpointOnly) {
    subnets({{"lab", false}});
    endpoint("a", 5);
    endpoint("b", 9);
    endpoint("c", 50, "offline");  // the most recent, but not live
    auto posted = post();
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(posted->routing.kind, RKind::Delivered);
    EXPECT_EQ(posted->routing.endpoint_id, "b");
    EXPECT_EQ(posted->routing.delivery.kind, DKind::Spooled);
    const auto id = posted->row.notif_id;
    EXPECT_EQ(id, notif_origin + ":1");
    EXPECT_EQ(spooled("b"),
              (std::vector<SpooledRow>{
                  {"x", "<EVENT type=\"notify\" from=\"x\" notif_id=\"" + id + "\" subnet=\"lab\">hello</EVENT>",
                   "active_only"}}));
    EXPECT_TRUE(spooled("a").empty());
    EXPECT_TRUE(spooled("c").empty());
    const auto row = stored(id);
    // Delivery is recorded on the row itself: the endpoint joins the seen list and the post's
    // time, 100, becomes the last surfaced time. The row stays undismissed, so it is still active
    // for other endpoints.
    EXPECT_EQ(row.seen, std::vector<std::string>{"b"});
    EXPECT_EQ(row.last_surfaced_ms, 100u);
    EXPECT_FALSE(row.dismissed);
}

// The expiry bound is inclusive: a row expiring at 100 and posted at 100 is already expired, while
// 101 still delivers. An expired post is not an error; the row is stored and dismissed at once.
TEST_F(NotifPost, ExpiryAtNowDismissesWithoutDelivering) {
    subnets({{"lab", false}});
    endpoint("a", 5);
    auto posted = post(store::NotifScope::Subnet, std::nullopt, 100, 100);
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(posted->routing.kind, RKind::Expired);
    EXPECT_EQ(posted->routing.notif_id, posted->row.notif_id);
    EXPECT_TRUE(stored(posted->row.notif_id).dismissed);
    EXPECT_TRUE(spooled("a").empty());

    auto later = post(store::NotifScope::Subnet, std::nullopt, 101, 100);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->routing.kind, RKind::Delivered);
}

TEST_F(NotifPost, RemoteCandidatesAndTies) {
    const std::string other(64, 'b');
    subnets({{"lab", false}});
    struct Case {
        const char* name;
        std::optional<std::uint64_t> local_a, local_b;  // none: no such endpoint
        // An instance is a node id, an offline flag and a last activity time. An instance without
        // a time is silent and cannot be chosen.
        std::vector<NotifInstance> remote;               // instances of "r" in lab
        store::NotifScope scope;
        RKind want;
        std::string want_endpoint;
    };
    // A remote member has to be strictly more recent to win: against a local 7, a remote 7 stays
    // local and a remote 8 is routed to "r". Under node scope the same remote 8 leaves the row
    // pending.
    const std::vector<Case> cases = {
        {"first listed wins a tie", 7, 7, {}, store::NotifScope::Subnet, RKind::Delivered, "a"},
        {"equal remote activity never beats local", 7, {}, {{other, false, 7}}, store::NotifScope::Subnet,
         RKind::Delivered, "a"},
        {"a more recent remote member", 7, {}, {{other, false, 8}}, store::NotifScope::Subnet, RKind::Routed, "r"},
        {"node scope never leaves", {}, {}, {{other, false, 8}}, store::NotifScope::Node, RKind::Pending, ""},
        {"offline, silent and own instances are skipped", {}, {},
         {{other, true, 50}, {other, false, std::nullopt}, {std::string(64, 'c'), false, 60}},
         store::NotifScope::Subnet, RKind::Pending, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Endpoints from the previous case must not compete in this one. Rows already in the
        // database do no harm, since only the newly inserted row is routed.
        std::filesystem::remove_all(root);
        if (c.local_a) endpoint("a", *c.local_a);
        if (c.local_b) endpoint("b", *c.local_b);
        NotifRegistryMap regs;
        if (!c.remote.empty()) regs["lab"]["r"] = c.remote;
        auto inserted = store::notif_insert(db, notif_origin, epoch, "lab", "agent", "x", "hi", c.scope,
                                            std::nullopt, std::nullopt);
        ASSERT_TRUE(inserted);
        // The node's own id here is the one made of "c", not the origin. That is why the last
        // case's instance with activity 60 counts as this node's own and is skipped.
        auto routed = notif_route_row(db, *inserted, notif_audience_load(), root, std::string(64, 'c'), regs, 100,
                                      hooks);
        ASSERT_TRUE(routed) << routed.error();
        EXPECT_EQ(routed->kind, c.want);
        EXPECT_EQ(routed->endpoint_id, c.want_endpoint);
        if (c.want == RKind::Routed) {
            EXPECT_EQ(routed->node_id, other);
            // Routing to another node only names the target; no local endpoint has received the
            // row, so none is marked as having seen it.
            EXPECT_TRUE(stored(inserted->notif_id).seen.empty());
        }
    }
}

TEST_F(NotifPost, AddressedRowsReachOnlyTheirVisibleEndpoint) {
    subnets({{"lab", false}});
    endpoint("a", 9);
    endpoint("b", 5);
    // An address overrides activity: "a" is more recent, 9 against 5, but the row goes to "b".
    auto to_b = post_to("b");
    ASSERT_TRUE(to_b) << to_b.error();
    EXPECT_EQ(to_b->routing.kind, RKind::Delivered);
    EXPECT_EQ(to_b->routing.endpoint_id, "b");
    EXPECT_EQ(to_b->row.to_id, std::optional<std::string>("b"));

    hide("b", "lab");
    // With its addressee hidden the row waits as pending; it does not fall back to "a", which is
    // still live and visible.
    auto hidden = post_to("b");
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->routing.kind, RKind::Pending);

    // A subnet the node does not hold has no audience at all.
    auto elsewhere = notif_post(db, notif_origin, epoch, "other", "agent", "x", "hi", store::NotifScope::Subnet,
                                std::nullopt, std::nullopt, notif_audience_load(), root, 100, hooks);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->routing.kind, RKind::Pending);
}

TEST_F(NotifPost, CoalesceKeyKeepsOneRowAndABadKeyStoresNothing) {
    subnets({{"lab", false}});
    ASSERT_TRUE(post(store::NotifScope::Subnet, "vyn-core:k"));
    auto second = post(store::NotifScope::Subnet, "vyn-core:k");
    ASSERT_TRUE(second);
    const auto rows = active("lab");
    ASSERT_EQ(rows.size(), 1u);
    // The surviving row is the second post's, so a repeated key replaces the earlier notice
    // instead of dropping the new one.
    EXPECT_EQ(rows[0].notif_id, second->row.notif_id);

    // A key needs text on both sides of a colon; these lack the colon, the owner and the key in
    // turn.
    for (const char* bad : {"nocolon", ":key", "owner:"}) {
        auto refused = post(store::NotifScope::Subnet, std::string(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), store::coalesce_key_message);
    }
    // The replaced row is still stored, only no longer active. Two accepted posts and three
    // refused ones therefore leave exactly two rows.
    EXPECT_EQ(store::notifs_select_all(db, "lab")->size(), 2u);
}

TEST_F(NotifPost, RefusedEndpointStillCountsAsSeenAndItsShellsRender) {
    subnets({{"lab", false}});
    endpoint("a", 5);
    // Three shells become one render call for "desk" and "term": the part before the colon names
    // the adapter, "term:wide" and "term" merge, and the order is not that of creation.
    ASSERT_TRUE(store::shell_create(root, "a", "term:wide", std::nullopt));
    ASSERT_TRUE(store::shell_create(root, "a", "term", std::nullopt));
    ASSERT_TRUE(store::shell_create(root, "a", "desk", std::nullopt));
    ASSERT_TRUE(policy::access::access_store_update([](policy::access::AccessStore& s) {
        policy::access::EndpointAcl acl;
        acl.endpoint = "a";
        // Only a rule refuses a sender of this node; without a node key its id is empty.
        policy::access::AccessRule deny;
        deny.subject = policy::access::Subject::node("");
        deny.surfaces = {"MSG"};
        deny.decision = policy::access::RuleDecision::Deny;
        acl.rules.push_back(deny);
        s.endpoints.push_back(acl);
        return true;
    }));
    ::testing::internal::CaptureStderr();
    auto posted = post();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(posted) << posted.error();
    // A refusal by the access rules still counts as delivered in the routing, and only the
    // delivery kind tells it apart. The endpoint is marked as seen although its spool stays empty,
    // so the same row is not offered to it again.
    EXPECT_EQ(posted->routing.kind, RKind::Delivered);
    EXPECT_EQ(posted->routing.delivery.kind, DKind::Refused);
    EXPECT_TRUE(spooled("a").empty());
    EXPECT_EQ(stored(posted->row.notif_id).seen, std::vector<std::string>{"a"});
    EXPECT_EQ(renders, (std::vector<std::vector<std::string>>{{"desk", "term"}}));
}

TEST_F(NotifPost, FailedSpoolWriteLeavesTheRowPending) {
    subnets({{"lab", false}});
    endpoint("a", 5);
    // A directory in the place of the database file makes opening it fail.
    std::filesystem::create_directories(dir("a") / "spool.db");  // the spool cannot open
    auto posted = post();
    ASSERT_TRUE(posted) << posted.error();
    // Unlike a refusal, a failed write must stay retryable: the routing goes back to pending, the
    // seen list stays empty and the last surfaced time stays 0, so the throttle does not delay the
    // next attempt.
    EXPECT_EQ(posted->routing.kind, RKind::Pending);
    EXPECT_EQ(posted->routing.delivery.kind, DKind::SpoolFailed);
    EXPECT_EQ(posted->routing.delivery.code(), 5);
    EXPECT_FALSE(posted->routing.delivery.spool_error.empty());
    const auto row = stored(posted->row.notif_id);
    EXPECT_TRUE(row.seen.empty());
    EXPECT_EQ(row.last_surfaced_ms, 0u);
    EXPECT_TRUE(renders.empty());
}

TEST(NotifEvent, EscapesTheRowButHandsRawTextToTheRenderer) {
    store::NotifRow row;
    row.notif_id = "n:1";
    row.from_id = "a\"b";
    row.subnet = "lab";
    row.body = "x < y & \"z\"\nnext";
    // Quotes, angle brackets and ampersands are escaped in attributes and body alike, and the
    // newline becomes a break tag, which keeps the event on one line. Each character is escaped
    // once: the ampersands that the escapes introduce are not escaped again.
    EXPECT_EQ(notif_event_render(row),
              "<EVENT type=\"notify\" from=\"a&quot;b\" notif_id=\"n:1\" subnet=\"lab\">x &lt; y &amp; "
              "&quot;z&quot;<br>next</EVENT>");
}

}  // namespace
}  // namespace vyn::msg
