// Knock codes: the redemption check in its order, a code spent exactly once,
// the rules a redemption writes, the pre-authorisations that open the way back
// (to the right party, and only on an answer from the right node), and the
// remembered remote redemptions.
#include "vyn/policy/knock/knock_codes.hpp"

#include <gtest/gtest.h>

#include "knock_test_support.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::policy::knock {
namespace {

using testing::code;
using testing::pre_auth;
// The arrival limit that the product code shares. The rate limit test below records ten attempts
// and expects the next one to be refused, so it depends on this being 10.
constexpr std::size_t limit = proto::limits::knock_arrivals;
// 32 hex digits, the shortest length that the Legacy cases below accept.
const std::string secret = "0123456789abcdef0123456789abcdef";

// A sealed secret is exactly 20 hex digits, in either case; 19 and 21 are refused. A legacy one
// passes at 32 and at 64 and fails at 31. The "g" and the trailing space bring their strings to a
// valid length, so those two fail on the character alone.
TEST(KnockCodeSecret, SealedAndLegacyLengthsAndHexDigitsOnly) {
    struct Case {
        std::string secret;
        CodeForm form;
        bool ok;
    } cases[] = {
        {std::string(20, 'a'), CodeForm::Sealed, true},
        {"0123456789ABCDEFabcd", CodeForm::Sealed, true},
        {std::string(19, 'a'), CodeForm::Sealed, false},
        {std::string(21, 'a'), CodeForm::Sealed, false},
        {std::string(19, 'a') + "g", CodeForm::Sealed, false},
        {std::string(32, '0'), CodeForm::Legacy, true},
        {std::string(64, 'f'), CodeForm::Legacy, true},
        {std::string(31, '0'), CodeForm::Legacy, false},
        {std::string(31, '0') + " ", CodeForm::Legacy, false},
        {"", CodeForm::Sealed, false},
    };
    for (const auto& c : cases) {
        KnockCode k = code(c.secret);
        k.form = c.form;
        EXPECT_EQ(secret_is_well_formed(k), c.ok) << c.secret;
    }
}

// The refusals come in a fixed order: unknown, then already used, then expired. The check hands
// out a ticket but does not spend the code; that is left to knock_code_consume.
TEST(KnockCodeRedeem, TheCheckRunsInItsOrderAndChangesOnlyTheArrivals) {
    KnockStore s;
    s.codes.push_back(code(secret, 5'000));
    KnockCode spent = code("spent-code", 100);
    spent.consumed_by = "carol";
    s.codes.push_back(spent);
    // A copy to compare with at the end, which would show any code changed by the checks.
    const KnockStore before = s;

    EXPECT_EQ(knock_code_redeem_check(s, "nope", "dave", "n-d", 1'000, limit).error(),
              RedeemRefusal::UnknownCode);
    // Spent beats expired: the code is past its time here too.
    EXPECT_EQ(knock_code_redeem_check(s, "spent-code", "dave", "n-d", 1'000, limit).error(),
              RedeemRefusal::AlreadyUsed);
    // The expiry time itself is already too late: a code that ends at 5'000 is refused at 5'000
    // and accepted at 4'999.
    EXPECT_EQ(knock_code_redeem_check(s, secret, "dave", "n-d", 5'000, limit).error(),
              RedeemRefusal::Expired);
    auto ticket = knock_code_redeem_check(s, secret, "dave", "n-d", 4'999, limit);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(*ticket, (RedeemTicket{secret, "dave"}));

    // Every admitted attempt, failed or not, is an arrival; nothing else changed.
    EXPECT_EQ(s.arrivals.size(), 4u);
    KnockStore without_arrivals = s;
    without_arrivals.arrivals.clear();
    EXPECT_EQ(without_arrivals, before);
}

TEST(KnockCodeRedeem, PastTheLimitEvenAValidCodeIsRateLimitedAndNotRecorded) {
    KnockStore s;
    s.codes.push_back(code(secret, 1'000'000));
    // Wrong guesses use up the machine's allowance just as knocks do, so ten of them at one moment
    // fill it.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(
            knock_code_redeem_check(s, "guess-" + std::to_string(i), "dave", "n-d", 1'000, limit).error(),
            RedeemRefusal::UnknownCode);
    EXPECT_EQ(knock_code_redeem_check(s, secret, "dave", "n-d", 1'001, limit).error(),
              RedeemRefusal::RateLimited);
    // Before the code is looked at: an unknown code is also just RateLimited.
    EXPECT_EQ(knock_code_redeem_check(s, "nope", "dave", "n-d", 1'001, limit).error(),
              RedeemRefusal::RateLimited);
    // The two rate-limited tries were not added, so the list stays at the limit however often a
    // machine keeps asking.
    EXPECT_EQ(s.arrivals.size(), 10u);
    // Knocks and redemptions share the limit, per machine.
    EXPECT_FALSE(knock_arrival_admit(s, "n-d", 1'002, limit));
    // n-e has an arrival count of its own. The code still works for it, as the rate-limited try by
    // n-d neither spent nor changed it.
    EXPECT_TRUE(knock_code_redeem_check(s, secret, "erin", "n-e", 1'002, limit));
}

// Checking and spending are separate steps, so two tickets for one code can exist at once. The
// consume step has to look at the code again, and the first ticket to arrive wins.
TEST(KnockCodeRedeem, ATicketSpendsItsCodeOnce) {
    KnockStore s;
    s.codes.push_back(code(secret));
    const RedeemTicket ticket{secret, "dave"};
    auto first = knock_code_consume(s, ticket);
    ASSERT_TRUE(first);
    // The returned code already carries the name of its redeemer, the same as the stored one.
    EXPECT_EQ(first->consumed_by, "dave");
    EXPECT_EQ(s.codes[0].consumed_by, "dave");
    const KnockStore after = s;
    // A second ticket for the same code, checked before the first was spent.
    EXPECT_FALSE(knock_code_consume(s, RedeemTicket{secret, "erin"}));
    // Repeating the winning ticket fails too; spending is not treated as done when the same
    // redeemer asks again.
    EXPECT_FALSE(knock_code_consume(s, ticket));
    EXPECT_EQ(s, after);
}

// MSG can be bound to a single sender, so with a proven endpoint it gets a rule for "dave", while
// RC_VIEW gets one for the machine n-d. A bare machine proves no sender: its MSG rule falls on the
// node and is narrowed to user origin. A part without surfaces yields no rule, except that a code
// with none at all still yields one node rule with an empty list.
TEST(KnockGrantPlan, SurfacesSplitBetweenTheProvenSenderAndItsMachine) {
    using Kind = GrantSubject::Kind;
    using O = access::OriginQualifier;
    const Redeemer endpoint = Redeemer::of_endpoint("dave", "n-d");
    const Redeemer machine = Redeemer::of_node("n-d");
    struct Case {
        std::string name;
        std::vector<std::string> surfaces;
        Redeemer redeemer;
        std::vector<PlannedGrantRule> rules;
    } cases[] = {
        {"endpoint, MSG and RC_VIEW",
         {"MSG", "RC_VIEW"},
         endpoint,
         {{{Kind::Endpoint, "dave"}, {"MSG"}, O::Any}, {{Kind::Node, "n-d"}, {"RC_VIEW"}, O::Any}}},
        {"bare machine, MSG and RC_VIEW",
         {"MSG", "RC_VIEW"},
         machine,
         {{{Kind::Node, "n-d"}, {"MSG"}, O::User}, {{Kind::Node, "n-d"}, {"RC_VIEW"}, O::Any}}},
        {"no surfaces", {}, endpoint, {{{Kind::Node, "n-d"}, {}, O::Any}}},
        {"order kept, no single-sender part",
         {"WAKE", "DIGEST"},
         endpoint,
         {{{Kind::Node, "n-d"}, {"WAKE", "DIGEST"}, O::Any}}},
        {"only MSG, in any case", {"msg"}, endpoint, {{{Kind::Endpoint, "dave"}, {"msg"}, O::Any}}},
    };
    for (const auto& c : cases) {
        KnockCode k = code(secret, 10'000, c.surfaces);
        // Set on the code just to see it carried over into the plan; it is not derived from the
        // surfaces or the redeemer.
        k.admit_node = true;
        const CodeGrantPlan plan = knock_grant_subjects(k, c.redeemer);
        EXPECT_EQ(plan.rules, c.rules) << c.name;
        EXPECT_EQ(plan.target, "bob");
        EXPECT_TRUE(plan.admit_node);
        EXPECT_FALSE(plan.node_wide) << c.name;
    }
    // node_wide follows the tier of the code and not its surfaces: the same MSG that gave false
    // above gives true here.
    KnockCode node_tier = code(secret, 10'000, {"MSG"});
    node_tier.tier = TargetTier::Node;
    EXPECT_TRUE(knock_grant_subjects(node_tier, endpoint).node_wide);

    // Turning a planned rule into an access rule adds the decision and the provenance, which marks
    // it as coming from a redeemed code.
    const access::AccessRule rule =
        planned_grant_rule_to_access(PlannedGrantRule{{Kind::Endpoint, "dave"}, {"MSG"}, O::Any});
    EXPECT_EQ(rule.subject, access::Subject::sender_endpoint("dave"));
    EXPECT_EQ(rule.decision, access::RuleDecision::Allow);
    EXPECT_EQ(rule.provenance, access::Provenance::CodeRedeem);
    EXPECT_EQ(planned_grant_rule_to_access(PlannedGrantRule{{Kind::Node, "n-d"}, {}, O::User}).subject,
              access::Subject::node("n-d"));
    // The label is the endpoint's id when there is one and otherwise the node's, while
    // redeemer_node gives the machine in the endpoint case too.
    EXPECT_EQ(redeemer_label(endpoint), "dave");
    EXPECT_EQ(redeemer_label(machine), "n-d");
    EXPECT_EQ(redeemer_node(endpoint), "n-d");
}

// An entry is identified by its key kind, its id and its owner. The third upsert matches the first
// in all three and so replaces its subject in place, while carol's stays beside it.
TEST(PreAuth, UpsertFindConsumeAndWithdrawActOnOpenOnesOnly) {
    KnockStore s;
    pre_auth_upsert(s, pre_auth(PreAuthKey::Knock, "k-1", "bob", "alice"));
    pre_auth_upsert(s, pre_auth(PreAuthKey::Knock, "k-1", "carol", "alice"));
    pre_auth_upsert(s, pre_auth(PreAuthKey::Knock, "k-1", "bob", "alice-2"));
    ASSERT_EQ(s.pre_auths.size(), 2u);
    EXPECT_EQ(s.pre_auths[0].subject, "alice-2");

    // With several open entries under one id, the earliest stored is found first.
    EXPECT_EQ(pre_auth_find_open(s, PreAuthKey::Knock, "k-1")->owner, "bob");
    // The same id under another key kind is a different entry, so a knock cannot be found as a
    // code.
    EXPECT_FALSE(pre_auth_find_open(s, PreAuthKey::Code, "k-1"));
    // Takes one entry per call: bob's is marked as consumed and stays in the list, and the next
    // lookup moves on to carol's.
    auto consumed = pre_auth_consume_one(s, PreAuthKey::Knock, "k-1");
    ASSERT_TRUE(consumed);
    EXPECT_TRUE(consumed->consumed);
    EXPECT_EQ(consumed->owner, "bob");
    EXPECT_EQ(pre_auth_find_open(s, PreAuthKey::Knock, "k-1")->owner, "carol");

    // A consumed one is never replaced: the upsert appends beside it.
    pre_auth_upsert(s, pre_auth(PreAuthKey::Knock, "k-1", "bob", "alice-3"));
    // Now stored: bob's consumed entry, carol's open one and bob's new open one. Withdrawing
    // removes both open ones at once and leaves the consumed entry.
    ASSERT_EQ(s.pre_auths.size(), 3u);
    EXPECT_TRUE(pre_auth_withdraw(s, PreAuthKey::Knock, "k-1"));
    ASSERT_EQ(s.pre_auths.size(), 1u);
    EXPECT_TRUE(s.pre_auths[0].consumed);
    // With nothing open left, withdrawing and consuming both report false, and the consumed entry
    // does not count for either.
    EXPECT_FALSE(pre_auth_withdraw(s, PreAuthKey::Knock, "k-1"));
    EXPECT_FALSE(pre_auth_consume_one(s, PreAuthKey::Knock, "k-1"));
}

TEST(PreAuth, ACodeExchangeOpensTheOwnersSideToTheSubjectNotToTheRedeemer) {
    KnockStore s;
    MutualPreAuth own = pre_auth(PreAuthKey::Code, secret, "me", "them@n-t", "n-t");
    // Differs from the surfaces passed in below, so the result shows which of the two lists was
    // used.
    own.surfaces = {"DIGEST"};
    s.pre_auths.push_back(own);
    s.pre_auths.push_back(pre_auth(PreAuthKey::Code, "other-code", "me", "x"));
    // Empty subject and surfaces, on the side that asks for access in return. This entry has to be
    // completed from the call's arguments.
    s.pre_auths.push_back(pre_auth(PreAuthKey::Code, secret, "me", "", "", PreAuthSide::RequestsReverse));

    // One call settles every open entry for this code, in stored order; the entry for the other
    // code is left open.
    auto grants = knock_consume_pre_auths(s, secret, "redeemer-label", {"MSG", "RC_VIEW"});
    ASSERT_EQ(grants.size(), 2u);
    // The party is the subject; the answerer's node takes no part.
    EXPECT_EQ(grants[0], (PreAuthGrant{PreAuthGrant::Side::OwnSide, "me", "them@n-t", {"DIGEST"}}));
    // An empty subject and empty surfaces take the caller's defaults.
    EXPECT_EQ(grants[1],
              (PreAuthGrant{PreAuthGrant::Side::Reverse, "me", "redeemer-label", {"MSG", "RC_VIEW"}}));
    EXPECT_TRUE(s.pre_auths[0].consumed && s.pre_auths[2].consumed);
    EXPECT_FALSE(s.pre_auths[1].consumed);
    // Both entries are consumed by now, so a repeated exchange grants nothing more.
    EXPECT_TRUE(knock_consume_pre_auths(s, secret, "redeemer-label", {}).empty());
}

TEST(PreAuth, AnAnswerSettlesOnlyWhenItComesFromTheAwaitedNodeAboutTheKnockedSubject) {
    KnockStore s;
    MutualPreAuth p = pre_auth(PreAuthKey::Knock, "k-1", "me", "bob", "n-b");
    p.surfaces = {"MSG"};
    s.pre_auths.push_back(p);
    // An entry that awaits no known node. Comparing the names alone would let an answer with an
    // empty node match it, so an empty node must be refused outright.
    s.pre_auths.push_back(pre_auth(PreAuthKey::Knock, "k-2", "me", "bob", ""));
    const KnockStore before = s;

    using K = AnswerResult::Kind;
    EXPECT_EQ(pre_auth_consume_answer(s, "k-1", "bob", "n-evil", true).kind, K::NotFound);
    EXPECT_EQ(pre_auth_consume_answer(s, "k-1", "carol", "n-b", true).kind, K::NotFound);
    EXPECT_EQ(pre_auth_consume_answer(s, "k-2", "bob", "", true).kind, K::NotFound);
    EXPECT_EQ(pre_auth_consume_answer(s, "k-2", "bob", "", false).kind, K::NotFound);
    // Answers that do not match change nothing, so the right one can still settle the entry
    // afterwards.
    EXPECT_EQ(s, before);

    // A copy, so that a denial and an approval can each start from the same open entry.
    KnockStore denied = s;
    EXPECT_EQ(pre_auth_consume_answer(denied, "k-1", "bob", "n-b", false).kind, K::Withdrawn);
    // A denial removes the entry, from two down to one, whereas an approval further down keeps it
    // and marks it as consumed. Either way a second answer finds nothing.
    EXPECT_EQ(denied.pre_auths.size(), 1u);
    EXPECT_EQ(pre_auth_consume_answer(denied, "k-1", "bob", "n-b", false).kind, K::NotFound);

    // Owner, party and surfaces come out of the stored entry; the answer itself just says yes or
    // no.
    EXPECT_EQ(pre_auth_consume_answer(s, "k-1", "bob", "n-b", true),
              (AnswerResult{K::Granted, "me", "bob", {"MSG"}}));
    EXPECT_TRUE(s.pre_auths[0].consumed);
    EXPECT_EQ(pre_auth_consume_answer(s, "k-1", "bob", "n-b", true).kind, K::NotFound);
}

TEST(ConsumedExchange, ARepeatedRequestMatchesOnlyTheSameRequestOfASpentCode) {
    KnockStore s;
    s.codes.push_back(code(secret));
    const ConsumedExchange done{secret, "r-1", "dave", "n-d", true};
    // Recorded before the code is spent, to show that the record alone is not enough for a match.
    consumed_exchange_record(s, done);
    // The code is still unspent: nothing matches.
    EXPECT_FALSE(consumed_exchange_find(s, secret, "r-1", "dave", "n-d"));
    // Spends the code by hand. The lookup now succeeds with the same arguments that failed above.
    s.codes[0].consumed_by = "dave";
    EXPECT_EQ(consumed_exchange_find(s, secret, "r-1", "dave", "n-d"), done);
    // Each of these three changes one field of the request, the request id, the redeemer or the
    // node, and each change alone prevents the match.
    EXPECT_FALSE(consumed_exchange_find(s, secret, "r-2", "dave", "n-d"));
    EXPECT_FALSE(consumed_exchange_find(s, secret, "r-1", "erin", "n-d"));
    EXPECT_FALSE(consumed_exchange_find(s, secret, "r-1", "dave", "n-e"));
    s.codes.clear();
    // The exchange is still on record, but without its code in the store there is nothing to show
    // that the code was spent, so the lookup finds nothing.
    EXPECT_FALSE(consumed_exchange_find(s, secret, "r-1", "dave", "n-d"));
}

}  // namespace
}  // namespace vyn::policy::knock
