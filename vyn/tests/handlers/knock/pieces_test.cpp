// The pieces of the knock answering verbs: the surface option, what approving
// a knock needs, the rules an approval writes, where a code is sealed, the
// inbox rows under --json, and how a text from another node is shown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vyn/cli/handlers/knock/verbs.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/knock/knock_ops.hpp"

namespace vyn::cli::knock_pieces_test {

using namespace vyn::cli::knockcmd;
namespace kn = policy::knock;
namespace acc = policy::access;

const std::string node_a(64, 'a');

kn::Knock knock_for(std::vector<std::string> surfaces, bool as_user = false) {
    return kn::knock_new("k-0123456789ab", as_user ? node_a : "alice", node_a, "bob", kn::TargetTier::Endpoint,
                         std::move(surfaces), false, as_user, 1000);
}

TEST(KnockSurfacesParse, CleansTheListAndNamesTheFirstUnknownPiece) {
    using List = std::vector<std::string>;
    const std::vector<std::pair<std::optional<std::string_view>, List>> ok{
        {std::nullopt, {}},
        {" all ", {}},
        {",MSG,,RC_VIEW,", {"MSG", "RC_VIEW"}},
        {"msg, web", {"MSG", "WEB"}},
        {"MSG,msg", {"MSG", "MSG"}},
        {" , ", {}},
    };
    for (const auto& [text, want] : ok) {
        auto got = knock_surfaces_parse(text);
        ASSERT_TRUE(got) << text.value_or("<none>") << ": " << got.error();
        EXPECT_EQ(*got, want) << text.value_or("<none>");
    }
    auto bad = knock_surfaces_parse("MSG, nope ,WEB");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("KNOCK_NO_SUCH_SURFACE: nope is not a control surface. Known surfaces: MSG, "))
        << bad.error();
    EXPECT_TRUE(bad.error().ends_with(" (or ALL). Case does not matter")) << bad.error();
}

TEST(KnockShown, ControlCharactersAndBrokenBytesCannotReachTheTerminal) {
    EXPECT_EQ(knock_shown("plain \u00e9t\u00e9"), "plain \u00e9t\u00e9");
    EXPECT_EQ(knock_shown("a\x1b[2Jb\nc\td\x7f\xc2\x9b\xff"),
              "a\uFFFD[2Jb\uFFFDc\uFFFDd\uFFFD\uFFFD\uFFFD");
}

struct ResolveCase {
    std::string name;
    std::vector<std::string> surfaces;
    bool as_user = false;
    bool person = false;
    std::optional<bool> endpoints_can_grant;
    std::optional<std::string> closed_surface;  // bob's own mode on one surface
    ApprovalNeed::Kind want;
};

TEST(KnockApproveResolve, WhatApprovingNeedsFollowsTheSurfacesThePolicyAndTheApprover) {
    const std::vector<ResolveCase> cases{
        {"msg alone, agent", {"MSG"}, false, false, false, std::nullopt, ApprovalNeed::Kind::Plain},
        {"msg alone, person", {"MSG"}, false, true, false, std::nullopt, ApprovalNeed::Kind::Plain},
        {"as user, msg", {"MSG"}, true, false, false, std::nullopt, ApprovalNeed::Kind::Plain},
        {"msg+wake, policy allows", {"MSG", "WAKE"}, false, false, true, std::nullopt, ApprovalNeed::Kind::AdmitNode},
        {"msg+wake, setting forbids", {"MSG", "WAKE"}, false, false, false, std::nullopt,
         ApprovalNeed::Kind::EngineRoomOnly},
        {"msg+wake, unset, wake closed", {"MSG", "WAKE"}, false, false, std::nullopt, "WAKE",
         ApprovalNeed::Kind::EngineRoomOnly},
        {"msg+wake, unset, open", {"MSG", "WAKE"}, false, false, std::nullopt, std::nullopt,
         ApprovalNeed::Kind::AdmitNode},
        {"every surface, one row closed", {}, false, false, std::nullopt, "DISCOVER",
         ApprovalNeed::Kind::EngineRoomOnly},
        {"every surface, person", {}, false, true, false, std::nullopt, ApprovalNeed::Kind::Plain},
    };
    for (const auto& c : cases) {
        acc::AccessStore store = acc::access_store_default();
        store.endpoints_can_grant_nodes = c.endpoints_can_grant;
        if (c.closed_surface) {
            acc::EndpointAcl acl;
            acl.endpoint = "bob";
            acc::set_surface_mode(acl.modes, *c.closed_surface, acc::AccessMode::Closed);
            store.endpoints.push_back(acl);
        }
        const kn::Knock knock = knock_for(c.surfaces, c.as_user);
        const ApprovalNeed need = knock_approve_resolve(store, knock, c.surfaces, c.person);
        EXPECT_EQ(need.kind, c.want) << c.name;
        if (c.want == ApprovalNeed::Kind::AdmitNode) {
            EXPECT_EQ(need.node, node_a) << c.name;
        }
    }
}

TEST(KnockGrantRules, SingleSenderSurfacesBindTheKnockerAndTheRestTheMachine) {
    const auto every = knock_grant_rules(knock_for({}), {});
    ASSERT_EQ(every.size(), 1u);
    EXPECT_EQ(every[0].rule.subject, acc::Subject::node(node_a));
    EXPECT_TRUE(every[0].rule.surfaces.empty());
    EXPECT_EQ(every[0].words, "every surface");

    const auto split = knock_grant_rules(knock_for({"MSG", "WAKE"}), {"MSG", "WAKE", "WEB"});
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].rule.subject, acc::Subject::sender_endpoint("alice"));
    EXPECT_EQ(split[0].rule.origin, acc::OriginQualifier::Any);
    EXPECT_EQ(split[0].words, "MSG");
    EXPECT_EQ(split[1].rule.subject, acc::Subject::node(node_a));
    EXPECT_EQ(split[1].rule.surfaces, (std::vector<std::string>{"WAKE", "WEB"}));
    EXPECT_EQ(split[1].words, "WAKE, WEB");
    for (const auto& r : split) {
        EXPECT_EQ(r.rule.provenance, acc::Provenance::KnockApprove);
        EXPECT_EQ(r.rule.decision, acc::RuleDecision::Allow);
    }

    // The humans at a machine hold no endpoint id: their MSG names the machine, for people only.
    const auto user = knock_grant_rules(knock_for({"MSG"}, true), {"MSG"});
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].rule.subject, acc::Subject::node(node_a));
    EXPECT_EQ(user[0].rule.origin, acc::OriginQualifier::User);
    EXPECT_EQ(knock_rule_subject(knock_for({"MSG"}, true)), (RuleSubject{acc::Subject::node(node_a),
                                                                          acc::OriginQualifier::User}));
}

TEST(CodeSealing, ScopeLinesAndSubnetChoice) {
    EXPECT_EQ(code_seal_scope_lines({}),
              std::vector<std::string>{"local only: this node is in no subnet, so the code carries no route and "
                                       "redeems on this machine alone"});
    EXPECT_EQ(code_seal_scope_lines({"lab"}),
              std::vector<std::string>{"sealed to subnet lab: only a member can read where it points, and it "
                                       "redeems from any of their machines"});
    const auto two = code_seal_scope_lines({"home", "lab"});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], "sealed to 2 subnets (home, lab): a member of ANY of them can read where it points and redeem it");
    EXPECT_TRUE(two[1].starts_with("a multi-subnet code is only readable by nodes running this version or later"));

    using Names = std::vector<std::string>;
    EXPECT_EQ(seal_subnets_resolve({"lab", "home", "lab"}, {}), Names({"home", "lab"}));
    EXPECT_EQ(seal_subnets_resolve({"lab", "home"}, {"lab", "lab"}), Names({"lab"}));
    EXPECT_EQ(seal_subnets_resolve({}, {}), Names{});
    EXPECT_EQ(seal_subnets_resolve({}, {"lab"}).error(),
              "KNOCK_NO_SUCH_SUBNET: this node belongs to no subnet, so it cannot seal a code to lab \u2014 join one, "
              "or drop --subnet to mint a local-only code");
    EXPECT_EQ(seal_subnets_resolve({"lab", "home"}, {"lab", "work"}).error(),
              "KNOCK_NO_SUCH_SUBNET: this node does not belong to work \u2014 it belongs to: lab, home");

    EXPECT_FALSE(grant_reaches_past_sender({"MSG"}));
    EXPECT_TRUE(grant_reaches_past_sender({}));
    EXPECT_TRUE(grant_reaches_past_sender({"MSG", "WEB"}));
}

TEST(KnockInboxJson, RowsKeepTheirKeyOrderAndPlainValues) {
    EXPECT_EQ(knock_inbox_json({}), "[]");
    kn::Knock k = knock_for({"MSG", "RC_VIEW"});
    k.expires_ms = 86'401'000;
    const auto parsed = nlohmann::ordered_json::parse(knock_inbox_json({k}));
    ASSERT_EQ(parsed.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "knocker", "node", "surfaces", "send_receive", "expires_ms"}));
    EXPECT_EQ(parsed[0]["send_receive"], false);
    EXPECT_TRUE(parsed[0]["expires_ms"].is_number_unsigned());
    EXPECT_EQ(parsed[0]["expires_ms"], 86'401'000u);
    EXPECT_EQ(parsed[0]["node"], node_a);
}

TEST(ApproveTexts, ReachAndReceiptLines) {
    EXPECT_EQ(reach_direction_lines(false, "alice", "bob", {}),
              (std::vector<std::string>{"reach is now ONE-directional: alice can reach bob, not the other way.",
                                        "  to open the reverse: vyn knock send alice --surfaces ALL --send-only"}));
    EXPECT_EQ(knock_back_command_text("alice", {"MSG", "WEB"}), "vyn knock send alice --surfaces MSG,WEB --send-only");
    EXPECT_EQ(reach_direction_lines(true, "alice", "bob", {"MSG"}).size(), 1u);
    EXPECT_EQ(answer_receipt_undelivered_text("alice", {AnswerResult::Kind::NoAnswer, node_a, {}}),
              "ANSWER_RECEIPT_UNDELIVERED: your answer STANDS and is written \u2014 only the receipt to alice's machine "
              "did not arrive (aaaaaaaa\u2026 gave no answer, so nothing is known). If they knocked with "
              "--send-receive, their side stays unopened until they knock again");
    // The suggested replacement, and its stand-in for a peer no trigger can hold.
    EXPECT_EQ(monic_replace_command_text("alice"),
              "printf '%s' \"<instruction>\" | vyn endpoint monic update --target alice --triggers "
              "'[{\"kind\":\"sender\",\"pattern\":\"alice\",\"regex\":false}]'");
    EXPECT_EQ(monic_replace_command_text("al\xffice"), "vyn endpoint monic update --help");
    EXPECT_EQ(monic_peer_check(node_a, true).error(),
              "MONIC_NOT_AN_ENDPOINT: this came from a human at " + node_a +
                  ", which holds no endpoint id to classify \u2014 the grant stands, the note was not recorded");
}

}  // namespace vyn::cli::knock_pieces_test
