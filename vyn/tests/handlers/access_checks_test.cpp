// The access commands' small checks: FORK without DISCOVER for each subject
// kind, the knock list's hint, subject phrases, and the shared handler pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyn/cli/handlers/access_checks.hpp"
#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::access_checks_test {
namespace {

namespace access = policy::access;
using ::testing::ElementsAre;

// Each id has 64 characters, the length of a 32-byte key in hex, and repeats one digit, so a
// failed comparison shows at once which node it is about.
const std::string node_a(64, 'a'), node_b(64, 'b'), node_c(64, 'c');

// The decision defaults to Allow, so a row that passes two arguments is a grant and each refusal
// is spelled out.
access::AccessRule rule(access::Subject subject, std::vector<std::string> surfaces,
                        access::RuleDecision decision = access::RuleDecision::Allow) {
    access::AccessRule r;
    r.subject = std::move(subject);
    r.surfaces = std::move(surfaces);
    r.decision = decision;
    return r;
}

// Endpoint e1 is closed to everyone but the live members of subnet "lab",
// and node b is refused DISCOVER outright.
struct Policy {
    // Every test builds its own Policy, so one that edits the stores, as the tombstone test does,
    // leaves nothing for the next.
    access::AccessStore store = access::access_store_default();
    store::RosterStore roster;
    store::SubnetStore subnets;
    Policy() {
        auto& acl = access::access_endpoint_acl_mut(store, "e1");
        // DISCOVER passes over a blanket mode: it is closed by its own.
        acl.modes.per_surface["DISCOVER"] = store::AccessMode::Closed;
        // Node b matches this Deny and also the subnet's Allow below. The expectations need the
        // Deny to win for b, while a and c still get DISCOVER as members.
        acl.rules.push_back(rule(access::Subject::node(node_b), {"DISCOVER"}, access::RuleDecision::Deny));
        acl.rules.push_back(rule(access::Subject::subnet_wildcard("lab"), {"DISCOVER"}));
        store::SubnetRecord lab;
        lab.name = "lab";
        subnets.subnets.push_back(lab);
        // Three members go in, b among them. These are the counts behind
        // `BlindSubnetMembers{"lab", {node_b}, 3}`: one blind node out of three.
        for (const auto& n : {node_a, node_b, node_c}) {
            store::RosterEntry member;
            member.pubkey_hex = n;
            member.subnet = "lab";
            roster.members.push_back(member);
        }
    }
};

// The rule of a row is handed over beside the store and is not added to its list, so the question
// is what the subject could already DISCOVER if this rule came on top.
TEST(ForkWithoutResolve, OnlyAnAllowOfForkWithoutDiscoverForABlindSubject) {
    Policy p;
    // The monostate stands for "nothing to say"; the other two alternatives carry the node, or the
    // subnet with its blind members and its size.
    const auto none = ForkWithoutResolve{std::monostate{}};
    // The first six rows each miss one condition: a Deny, no surface named, another surface,
    // DISCOVER granted along with FORK, a sender instead of a node or subnet, and node a, which
    // already has DISCOVER through the subnet. The last two rows meet them all.
    const std::vector<std::pair<access::AccessRule, ForkWithoutResolve>> cases = {
        {rule(access::Subject::node(node_b), {"FORK"}, access::RuleDecision::Deny), none},
        {rule(access::Subject::node(node_b), {}), none},
        {rule(access::Subject::node(node_b), {"MSG"}), none},
        {rule(access::Subject::node(node_b), {"FORK", "DISCOVER"}), none},
        {rule(access::Subject::sender_endpoint("x"), {"FORK"}), none},
        {rule(access::Subject::node(node_a), {"fork"}), none},
        {rule(access::Subject::node(node_b), {"FORK"}), BlindNode{node_b}},
        {rule(access::Subject::subnet_wildcard("lab"), {"FORK"}), BlindSubnetMembers{"lab", {node_b}, 3}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(fork_without_resolve(p.store, "e1", cases[i].first, p.roster, p.subnets), cases[i].second) << i;
}

TEST(ForkWithoutResolve, ATombstonedMembershipIsNotShared) {
    Policy p;
    EXPECT_TRUE(node_can_resolve(p.store, "e1", node_a, p.roster, p.subnets));
    store::Tombstone gone;
    gone.pubkey_hex = node_a;
    gone.subnet = "lab";
    // The roster entry of node a stays where it is; the tombstone for the same key and subnet is
    // enough to end the membership and, with it, the subnet's Allow.
    p.roster.tombstones.push_back(gone);
    EXPECT_FALSE(node_can_resolve(p.store, "e1", node_a, p.roster, p.subnets));
}

// The knock comes from node b, which the policy refuses DISCOVER, so granting FORK alone would
// leave it blind. The hint builds its command from the knock's id and adds DISCOVER to the
// surfaces.
TEST(ForkWithoutResolve, TheKnockHintAsksForThePair) {
    Policy p;
    policy::knock::Knock knock;
    knock.id = "k-1";
    knock.knocker = "bob";
    knock.knocker_node = node_b;
    knock.target = "e1";
    EXPECT_THAT(knock_fork_resolve_hint(knock, p.store, {"FORK"}, p.roster, p.subnets),
                ElementsAre("      NOTE: bob asks to FORK e1 but would still be unable to RESOLVE it — forking "
                            "takes the pair.",
                            "      approve the pair instead: vyn knock approve k-1 --surfaces FORK,DISCOVER"));
    // Once the surfaces hold the pair there is no hint, although the stored Deny on node b is
    // unchanged.
    EXPECT_TRUE(knock_fork_resolve_hint(knock, p.store, {"FORK", "DISCOVER"}, p.roster, p.subnets).empty());
}

TEST(SharedPieces, WordsAndDefaults) {
    EXPECT_EQ(access_subject_phrase(access::Subject::sender_endpoint("a1")), "sender `a1`");
    EXPECT_EQ(access_subject_phrase(access::Subject::subnet_wildcard("lab")), "any member of subnet `lab`");
    // Only the start and the ellipsis are checked, which shows that the 64-character id is cut
    // without fixing where.
    EXPECT_THAT(access_subject_phrase(access::Subject::node(node_a)), ::testing::StartsWith("machine aaaa"));
    EXPECT_THAT(access_subject_phrase(access::Subject::node(node_a)), ::testing::EndsWith("…"));

    // The first argument wins unless it is blank after trimming. Two spaces therefore give way to
    // the trimmed fallback, and a blank with no fallback yields an empty string, without the dash.
    EXPECT_EQ(description_suffix(std::string("  "), std::string(" fallback ")), " — fallback");
    EXPECT_EQ(description_suffix(std::string(" mine "), std::string("fallback")), " — mine");
    EXPECT_EQ(description_suffix(std::string(" "), std::nullopt), "");

    // The object needs a name: a temporary would be destroyed at the end of this statement, before
    // the default directory is asked for.
    test_support::ScopedEnv home("VYN_HOME", "/h");
    EXPECT_EQ(install_default_dir(), "/h/bin");
}

}  // namespace
}  // namespace vyn::cli::access_checks_test
