// `vyn knock redeem` in process: codes redeemed against this machine's store
// (the rules written, the single use, the shared hourly budget, the two-way
// and reverse notes), and the remote presentation with the minting node's
// answer played by the test (what is printed, and what becomes of the
// send-receive pre-authorisation).
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "knock_home.hpp"
#include "vyn/cli/handlers/knock/send_redeem.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/knock/knock_codes.hpp"

namespace vyn::cli::knock_test {

using namespace vyn::cli::knockcmd;
using ::testing::HasSubstr;
namespace ws = cli::wansend;
namespace acc = policy::access;

const std::string here_node(64, 'a');
const std::string minter_node = "dddddddd" + std::string(56, 'e');
const std::string plain_code(40, 'c');
const std::string inner_code(20, 'f');

class Redeemer {
  public:
    Redeemer() {
        env.local_node_id = [] { return here_node; };
        env.code_route = [this](std::string_view) { return route; };
        env.redeem = [this](std::string_view node, std::string_view code, std::string_view redeemer, bool as_user) {
            presented.push_back(fmt::format("{} {} {} {}", node, code, redeemer, as_user));
            return answer;
        };
        env.notice_post = [this](std::string_view owner, std::string_view, std::string_view text)
            -> std::expected<void, std::string> {
            notices.push_back(fmt::format("{}: {}", owner, text));
            return {};
        };
        route.kind = ws::SealedCodeRoute::Kind::NotSealed;
    }
    Captured redeem(std::string code, bool mutual = false) {
        return capture([&] { return knock_redeem_command(code, mutual, env); });
    }

    KnockWanEnv env;
    ws::SealedCodeRoute route;
    ws::RedeemRemoteOutcome answer;
    std::vector<std::string> presented;
    std::vector<std::string> notices;
};

kn::KnockCode code_for(std::string target, std::vector<std::string> surfaces, bool admit_node = false) {
    kn::KnockCode c;
    c.code = plain_code;
    c.target = std::move(target);
    c.surfaces = std::move(surfaces);
    c.created_ms = now_ms();
    c.expires_ms = c.created_ms + 3'600'000;
    c.admit_node = admit_node;
    return c;
}

std::size_t rules_on(const acc::AccessStore& store, std::string_view endpoint) {
    for (const auto& acl : store.endpoints)
        if (acl.endpoint == endpoint) return acl.rules.size();
    return 0;
}

TEST(KnockRedeemLocal, ACodeGrantsOnceAndTellsItsOwner) {
    KnockHome h;
    h.perch("bob");
    h.act_as("alice");
    kn::KnockStore store;
    store.codes.push_back(code_for("bob", {"MSG"}));
    h.save(store);
    Redeemer r;
    auto first = r.redeem(plain_code);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out,
              "redeemed \u2014 alice may now reach bob\n"
              "  granted: MSG\n"
              "reach is ONE-directional: to let bob reach you, they knock back.\n");
    EXPECT_EQ(first.out.find(plain_code), std::string::npos);
    EXPECT_EQ(r.notices, std::vector<std::string>{"bob: your invite code was redeemed by alice"});
    EXPECT_EQ(rules_on(h.access(), "bob"), 1u);
    EXPECT_EQ(h.knocks().codes[0].consumed_by, "alice");

    auto second = r.redeem(plain_code);
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "KNOCK_REDEEM_REFUSED: that code has already been used \u2014 codes are single-use\n");
    EXPECT_EQ(h.knocks().arrivals.size(), 1u);  // the refused attempt wrote nothing

    auto unknown = r.redeem("nope");
    EXPECT_EQ(unknown.err, "KNOCK_REDEEM_REFUSED: that code is not valid (unknown or expired)\n");
}

TEST(KnockRedeemLocal, SendReceiveOpensTheRedeemersSideInTheSameRun) {
    KnockHome h;
    h.perch("bob");
    h.act_as("alice");
    kn::KnockStore store;
    store.codes.push_back(code_for("bob", {"MSG"}));
    h.save(store);
    Redeemer r;
    auto run = r.redeem(plain_code, true);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::EndsWith(
                             "reach is TWO-way \u2014 alice's own --send-receive opened their side to bob.\n"));
    const auto access = h.access();
    EXPECT_EQ(rules_on(access, "bob"), 1u);
    EXPECT_EQ(rules_on(access, "alice"), 1u);
    const auto knocks = h.knocks();
    ASSERT_EQ(knocks.pre_auths.size(), 1u);
    EXPECT_TRUE(knocks.pre_auths[0].consumed);
}

TEST(KnockRedeemLocal, TheHumansRedeemUnderTheNodeWithTheAdmitNodeLineAndNoNote) {
    KnockHome h;
    h.perch("bob");
    kn::KnockStore store;
    auto code = code_for("bob", {"MSG", "RC_VIEW"}, true);
    code.monic = kn::MonicImprint{"bob", "be kind"};
    store.codes.push_back(code);
    h.save(store);
    Redeemer r;
    auto run = r.redeem(plain_code);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::StartsWith(fmt::format(
                             "redeemed \u2014 {} may now reach bob\n  granted: MSG, RC_VIEW\n  --admit-node: the "
                             "minter admitted your whole MACHINE, not just the endpoint that presented this\n",
                             here_node)));
    EXPECT_EQ(run.err, fmt::format("MONIC_NOT_AN_ENDPOINT: this came from a human at {}, which holds no endpoint id "
                                   "to classify \u2014 the grant stands, the note was not recorded\n",
                                   here_node));
    EXPECT_EQ(rules_on(h.access(), "bob"), 2u);
    EXPECT_EQ(h.knocks().codes[0].consumed_by, here_node);
}

TEST(KnockRedeemLocal, ARefusedRuleOrASpentBudgetLeavesTheCodeUnspent) {
    KnockHome h;
    h.perch("bob");
    h.act_as("alice");
    kn::KnockStore store;
    // Every surface admits the redeemer's machine: without the admit-node flag
    // an endpoint's code may not write that.
    store.codes.push_back(code_for("bob", {}));
    h.save(store);
    Redeemer r;
    auto refused = r.redeem(plain_code);
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err, ::testing::StartsWith("ACCESS_REFUSED: "));
    EXPECT_THAT(refused.err, ::testing::EndsWith("\nKNOCK_CODE_UNSPENT: the code was NOT used\n"));
    EXPECT_EQ(h.knocks(), store);
    EXPECT_EQ(rules_on(h.access(), "bob"), 0u);

    for (int i = 0; i < 10; ++i)
        store.arrivals.push_back({here_node, now_ms()});
    h.save(store);
    auto spent = r.redeem(plain_code);
    EXPECT_EQ(spent.err, "KNOCK_REDEEM_REFUSED: too many redemption attempts from this machine in the last hour\n");
    EXPECT_EQ(h.knocks(), store);
}

TEST(KnockRedeemRoute, ACodeThatCannotBeRoutedIsRefusedBeforeAnythingIsPresented) {
    KnockHome h;
    Redeemer r;
    using K = ws::SealedCodeRoute::Kind;
    ws::SealedCodeRoute no_route;
    no_route.kind = K::NodeNotFound;
    no_route.subnet = "lab";
    no_route.node_text = "dddddddd";
    ws::SealedCodeRoute ambiguous;
    ambiguous.kind = K::NodeAmbiguous;
    ambiguous.text = "two nodes";
    ws::SealedCodeRoute failed;
    failed.kind = K::Failed;
    failed.text = "node identity: gone";
    ws::SealedCodeRoute unreadable;
    unreadable.kind = K::Unreadable;
    const std::vector<std::pair<ws::SealedCodeRoute, std::string>> cases{
        {unreadable,
         "KNOCK_CODE_UNREADABLE: no subnet this machine belongs to can open that code \u2014 it was sealed to a "
         "subnet you are not in, or it is not intact. Nothing about it can be told apart from here\n"},
        {no_route,
         "KNOCK_CODE_NO_ROUTE: that code points at node dddddddd\u2026 in lab, and no node by that key is known "
         "there yet. The machine that minted it has to be seen in the subnet before it can be reached\n"},
        {ambiguous, "KNOCK_CODE_AMBIGUOUS: two nodes\n"},
        {failed, "KNOCK_REDEEM_FAILED: node identity: gone\n"},
    };
    for (const auto& [route, err] : cases) {
        r.route = route;
        auto run = r.redeem("vynkc_x", true);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, err);
    }
    EXPECT_TRUE(r.presented.empty());
    EXPECT_EQ(h.knocks(), kn::KnockStore{});
}

class RemoteRedeem : public ::testing::Test {
  protected:
    RemoteRedeem() {
        h.act_as("alice");
        r.route.kind = ws::SealedCodeRoute::Kind::ForNode;
        r.route.node = minter_node;
        r.route.code = inner_code;
    }
    ws::RedeemRemoteOutcome redeemed(bool reverse_requested = false) const {
        ws::RedeemRemoteOutcome out;
        out.kind = ws::RedeemRemoteOutcome::Kind::Redeemed;
        out.node = minter_node;
        out.target = "bob";
        out.granted = {"MSG"};
        out.reverse_requested = reverse_requested;
        return out;
    }
    KnockHome h;
    Redeemer r;
};

TEST_F(RemoteRedeem, ASilentMinterLeavesThePreAuthorisationAndARefusalDropsIt) {
    r.answer.kind = ws::RedeemRemoteOutcome::Kind::TimedOut;
    r.answer.node = minter_node;
    auto silent = r.redeem("vynkc_x", true);
    EXPECT_EQ(silent.code, 1);
    EXPECT_THAT(silent.err, ::testing::StartsWith("KNOCK_REDEEM_PEER_SILENT: dddddddd\u2026 accepted the redemption"));
    EXPECT_THAT(silent.err, HasSubstr("it was NOT used"));
    EXPECT_EQ(r.presented, std::vector<std::string>{fmt::format("{} {} alice false", minter_node, inner_code)});
    ASSERT_EQ(h.knocks().pre_auths.size(), 1u);
    EXPECT_EQ(h.knocks().pre_auths[0].owner, "alice");
    EXPECT_FALSE(h.knocks().pre_auths[0].consumed);

    r.answer.kind = ws::RedeemRemoteOutcome::Kind::NoVerdict;
    auto lost = r.redeem("vynkc_x", false);
    EXPECT_THAT(lost.err, ::testing::StartsWith("KNOCK_REDEEM_UNCONFIRMED: dddddddd\u2026 gave no answer"));
    EXPECT_EQ(h.knocks().pre_auths.size(), 1u);

    r.answer.kind = ws::RedeemRemoteOutcome::Kind::Refused;
    auto refused = r.redeem("vynkc_x", true);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "that code was not accepted (unknown, expired, already used, or too many attempts)\n");
    EXPECT_TRUE(h.knocks().pre_auths.empty());
}

TEST_F(RemoteRedeem, AGrantWithSendReceiveOpensThisSideToTheTarget) {
    r.answer = redeemed();
    r.answer.admit_node = true;
    auto run = r.redeem("vynkc_x", true);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out,
              "redeemed \u2014 you may now reach bob\n"
              "  granted: MSG\n"
              "  --admit-node: the minter admitted your whole MACHINE, not just the endpoint that presented this\n"
              "reach is TWO-way \u2014 YOUR OWN --send-receive opened your side to bob.\n");
    EXPECT_EQ(rules_on(h.access(), "alice"), 1u);
    ASSERT_EQ(h.knocks().pre_auths.size(), 1u);
    EXPECT_TRUE(h.knocks().pre_auths[0].consumed);
}

TEST_F(RemoteRedeem, TheMintersWishToReachBackBecomesAKnockInTheInbox) {
    r.answer = redeemed(true);
    auto run = r.redeem("vynkc_x", false);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("reach is ONE-directional: to let bob reach you, they knock back.\n"
                                   "bob asks to reach you back \u2014 it is a KNOCK, so it is yours to answer.\n"
                                   "  waiting in your inbox: vyn knock list --for alice\n"));
    const auto knocks = h.knocks();
    ASSERT_EQ(knocks.knocks.size(), 1u);
    EXPECT_EQ(knocks.knocks[0].knocker, "bob");
    EXPECT_EQ(knocks.knocks[0].knocker_node, minter_node);
    EXPECT_EQ(knocks.knocks[0].target, "alice");
    EXPECT_EQ(knocks.knocks[0].provenance, kn::KnockProvenance::RedeemMutualRequest);
    EXPECT_EQ(rules_on(h.access(), "alice"), 0u);
}

TEST(KnockReverseRequest, ABareTerminalRecordsNothingAndSaysSo) {
    kn::KnockStore store;
    auto lines = reverse_request_record(store, "bob", minter_node, std::nullopt, {"MSG"}, 1);
    EXPECT_FALSE(lines.recorded);
    EXPECT_EQ(lines.lines, (std::vector<std::string>{
                               "bob asks to reach you back \u2014 but a bare terminal holds no inbox and no surface to "
                               "reach, so nothing was recorded.",
                               "  to offer them the way back, redeem from an agent session instead."}));
    EXPECT_TRUE(store.knocks.empty());
}

}  // namespace vyn::cli::knock_test
