/*
 * Checks how a knock turns into a "knock" notification for the endpoint that knocked, and how a
 * peer's verdict on that knock is settled. The first two tests build a NotifHome by hand and call
 * the subnet choice and the post directly. The KnockAnswer tests store a knock "k-1" from "me",
 * pass a verdict to knock_answer_verdict, then read back the reply word, the pre-authorisation,
 * the access rules and the notices. The stores live under the temporary home, so the knock must be
 * saved before the verdict is given.
 */
#include <gtest/gtest.h>

#include "notif_fixture.hpp"
#include "vyn/msg/notif/knock_notice.hpp"
#include "vyn/msg/notif/notif_surface.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/knock/knock_codes.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"

namespace vyn::msg {
namespace {

using msg_test::NotifHome;
namespace knock = policy::knock;
namespace access = policy::access;

// The same id is the knock's destination and the default sender in answer(), so a verdict matches
// the stored knock unless a test passes another node.
const std::string peer_node(64, 'b');

// The hint is a node id, matched against the registry members of each subnet that surfaces "me".
// "hidden" is listed first and also holds the peer, yet it must not be chosen because "me" is
// hidden there; the hint therefore leads to "two".
TEST(KnockNoticeSubnet, ChoosesTheSubnetSharedWithTheHintNode) {
    NotifHome home;
    home.subnets({{"hidden", false}, {"one", false}, {"two", false}});
    home.hide("me", "hidden");
    const auto audience = notif_audience_load();
    NotifRegistryMap regs;
    regs["two"]["peer"] = {{peer_node, false, 1}};
    regs["hidden"]["peer"] = {{peer_node, false, 1}};
    struct Case {
        std::optional<std::string> hint;
        std::optional<std::string> want;
    };
    // An absent, empty or unmatched hint falls back to the first listed subnet that surfaces "me".
    // "hidden" is passed over, which leaves "one" ahead of "two".
    for (const auto& c : std::vector<Case>{{peer_node, "two"},
                                          {std::nullopt, "one"},
                                          {std::string(), "one"},
                                          {std::string(64, 'f'), "one"}}) {
        EXPECT_EQ(knock_notice_subnet(audience, regs, "me", c.hint), c.want) << c.hint.value_or("(none)");
    }
    // Now all three subnets hide "me", so even a matching hint has nowhere to lead. The audience
    // is loaded again so that these new overrides count, and the post reports the same condition
    // as an error instead of storing a row.
    home.hide("me", "one");
    home.hide("me", "two");
    EXPECT_EQ(knock_notice_subnet(notif_audience_load(), regs, "me", peer_node), std::nullopt);
    auto refused = knock_notice_post("me", "you", peer_node, std::nullopt, "hello", home.hooks);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no member subnet surfaces me");
}

// An offline target does not make the post fail: the row stays active with nobody in its seen
// list, and a later surfacing pass delivers it.
TEST(KnockNoticePost, WaitsForAnEndpointThatIsNotLiveAndSurfacesLater) {
    NotifHome home;
    home.subnets({{"lab", false}});
    home.endpoint("me", 5, "offline");
    ASSERT_TRUE(knock_notice_post("me", "you", std::nullopt, std::string("vyn-core:test:1"), "code redeemed",
                                  home.hooks));
    auto rows = home.active("lab");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].to_id, std::optional<std::string>("me"));
    EXPECT_EQ(rows[0].from_id, "you");
    EXPECT_TRUE(rows[0].seen.empty());
    // No origin is passed to the post, so the id is expected to start with this node's own id.
    EXPECT_TRUE(rows[0].notif_id.starts_with(store::local_node_id_or_empty() + ":"));

    // Writing the record again under the same id, with the default status, brings "me" online. The
    // pass then runs at ten times the resurface interval, and a row that was not surfaced before
    // has a last surfaced time of 0, so the throttle cannot hold it back.
    home.endpoint("me", 6);
    auto out = notif_surface_pending(home.db, "me", notif_audience_load(), home.root, 10 * notif_resurface_interval_ms,
                                     notif_resurface_interval_ms, home.hooks);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].kind, SurfaceOutcome::Kind::Surfaced);
    EXPECT_EQ(home.spooled("me").size(), 1u);
}

class KnockAnswer : public ::testing::Test, public NotifHome {
  protected:
    void SetUp() override {
        subnets({{"lab", false}});
        endpoint("me", 5);
    }

    // This node's copy of a knock "k-1" from "me" to "them" on the peer node;
    // `two_way` arms the pre-authorisation that opens me to them on MSG.
    void knocked(bool two_way) {
        // The knock and its pre-authorisation are saved in one store update. The entry repeats the
        // knock's id, its two ends and the peer node; the tests vary the node and the answerer to
        // show that a mismatch leaves it unspent.
        ASSERT_TRUE(knock::knock_store_update([&](knock::KnockStore& s) {
            s.knocks.push_back(knock::knock_mark_sent_to_node(
                knock::knock_mark_outbound(
                    knock::knock_new("k-1", "me", "", "them", knock::TargetTier::Endpoint, {"MSG"}, two_way, false, 1)),
                peer_node));
            if (two_way) {
                knock::MutualPreAuth p;
                p.kind = knock::PreAuthKey::Knock;
                p.key_id = "k-1";
                p.owner = "me";
                p.subject = "them";
                p.surfaces = {"MSG"};
                p.answerer_node = peer_node;
                knock::pre_auth_upsert(s, p);
            }
            return true;
        }));
    }

    // A missing reply is distinct from the word "ignored", hence the optional. Stderr is captured
    // only around the call and kept, so a failed expectation can print it.
    std::optional<std::string> answer(std::string_view outcome, std::string_view node = peer_node,
                                      std::string_view answerer = "them") {
        ::testing::internal::CaptureStderr();
        auto reply = knock_answer_verdict("k-1", answerer, outcome, node, hooks);
        stderr_text = ::testing::internal::GetCapturedStderr();
        return reply;
    }

    // Besides gathering the bodies, this checks kind, addressee and scope on each active row, so a
    // test that compares bodies covers those fields too.
    std::vector<std::string> notice_bodies() {
        std::vector<std::string> bodies;
        for (const auto& row : active("lab")) {
            EXPECT_EQ(row.kind, "knock");
            EXPECT_EQ(row.to_id, std::optional<std::string>("me"));
            EXPECT_EQ(row.scope, store::NotifScope::Node);
            bodies.push_back(row.body);
        }
        return bodies;
    }

    // The rule sought sits under "me" and allows "them" as sender, which is the opposite direction
    // to the knock itself.
    bool reverse_rule_written() {
        auto rules = access::access_store_load();
        EXPECT_TRUE(rules);
        for (const auto& acl : rules->endpoints)
            if (acl.endpoint == "me")
                for (const auto& rule : acl.rules)
                    if (rule.subject == access::Subject::sender_endpoint("them") &&
                        rule.decision == access::RuleDecision::Allow)
                        return true;
        return false;
    }

    std::string stderr_text;
};

// An unknown verdict word still gets a reply, but the pre-authorisations must equal those read
// before the call.
TEST_F(KnockAnswer, UnknownWordIsIgnoredAndChangesNothing) {
    knocked(true);
    const auto before = knock::knock_store_load();
    EXPECT_EQ(answer("maybe"), "ignored");
    EXPECT_EQ(knock::knock_store_load()->pre_auths, before->pre_auths);
    EXPECT_TRUE(notice_bodies().empty());
}

// "ignored" here means that there was no pre-authorisation to apply, not that the verdict was
// dropped: the knocker is still told.
TEST_F(KnockAnswer, OneWayApprovalTellsTheKnockerAndIsIgnored) {
    knocked(false);
    EXPECT_EQ(answer("approved"), "ignored");
    EXPECT_EQ(notice_bodies(), std::vector<std::string>{"them approved your knock \u2014 you may now reach them"});
    // The notice reached the live knocker at once.
    ASSERT_EQ(spooled("me").size(), 1u);
    EXPECT_NE(spooled("me")[0].body.find("type=\"notify\" from=\"them\""), std::string::npos);
}

TEST_F(KnockAnswer, TwoWayApprovalOpensTheReverseRuleOnce) {
    knocked(true);
    EXPECT_EQ(answer("approved"), "applied") << stderr_text;
    EXPECT_TRUE(reverse_rule_written());
    // Approval keeps the entry and marks it consumed, while a denial removes it. The mark is what
    // makes a repeated approval come back as "ignored".
    EXPECT_TRUE(knock::knock_store_load()->pre_auths.at(0).consumed);
    EXPECT_EQ(notice_bodies(),
              std::vector<std::string>{"them approved your knock \u2014 your side opened to them as you asked"});

    // Again: the pre-authorisation is spent, and the coalesce key keeps one notice.
    EXPECT_EQ(answer("approved"), "ignored");
    // The repeat finds nothing left to open, so its notice has the one-way wording, and it takes
    // the place of the first one.
    EXPECT_EQ(notice_bodies(), std::vector<std::string>{"them approved your knock \u2014 you may now reach them"});
}

TEST_F(KnockAnswer, DenialWithdrawsThePreAuthorisationWithoutNotice) {
    knocked(true);
    EXPECT_EQ(answer("denied"), "applied");
    EXPECT_TRUE(knock::knock_store_load()->pre_auths.empty());
    EXPECT_TRUE(notice_bodies().empty());
    EXPECT_FALSE(reverse_rule_written());
}

// Three mismatches are tried in turn: another node, an empty node and another answerer. Each must
// leave the entry in place and unconsumed, write no rule and post no notice.
TEST_F(KnockAnswer, OnlyTheProvenNodeAndNamedAnswererSettle) {
    knocked(true);
    EXPECT_EQ(answer("approved", std::string(64, 'c')), "ignored");
    EXPECT_EQ(answer("denied", ""), "ignored");
    EXPECT_EQ(answer("approved", peer_node, "someone-else"), "ignored");
    const auto store_now = knock::knock_store_load();
    ASSERT_EQ(store_now->pre_auths.size(), 1u);
    EXPECT_FALSE(store_now->pre_auths[0].consumed);
    EXPECT_FALSE(reverse_rule_written());
    EXPECT_TRUE(notice_bodies().empty());
}

// The store is overwritten after the knock was saved. The absent reply keeps "could not read"
// apart from "nothing to settle", which would be "ignored".
TEST_F(KnockAnswer, UnreadableKnockStoreGivesNoReply) {
    knocked(true);
    std::ofstream(store::knocks_path_in(tmp.path), std::ios::trunc) << "{not json";
    EXPECT_EQ(answer("approved"), std::nullopt);
    EXPECT_TRUE(notice_bodies().empty());
}

}  // namespace
}  // namespace vyn::msg
