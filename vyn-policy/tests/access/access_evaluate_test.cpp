// Evaluation, tier by tier: one table of stores and requests with the tier and
// verdict each must give, then the rule search order on its own.
#include "vyn/policy/access/access_evaluate.hpp"

#include <gtest/gtest.h>

#include "access_test_support.hpp"

namespace vyn::policy::access {
namespace {

using namespace testing;
using Tier = AccessTier::Kind;

// Sets nothing but the node's modes, so no rule, endpoint ACL or captured subnet can settle a
// request before them.
AccessStore node_modes(Modes modes) {
    AccessStore s;
    s.node.modes = std::move(modes);
    return s;
}

// The rows fix the precedence as well as the verdicts: a store often holds a lower tier that would
// answer the other way, so a right verdict from the wrong tier still fails.
TEST(AccessEvaluate, EveryTierSettlesWhatItShould) {
    const AccessStore empty;
    const AccessStore node_closed = node_modes(blanket(AccessMode::Closed));

    // Three layers disagree here. A request from alice stops at the endpoint's allow. One from bob
    // matches no endpoint rule, goes on to the node's deny for n-sender, and is refused there
    // before the closed blanket is asked.
    AccessStore endpoint_beats_node = node_closed;
    endpoint_beats_node.endpoints.push_back(endpoint_acl("e1", {allow(Subject::sender_endpoint("alice"))}));
    endpoint_beats_node.node.rules.push_back(deny(Subject::node("n-sender")));

    // The allow sits on e2 while the requests address e1. If endpoint ACLs were not picked by the
    // requested endpoint, this allow would win and hide the node's deny.
    AccessStore node_rule_only;
    node_rule_only.node.rules.push_back(deny(Subject::node("n-sender")));
    node_rule_only.endpoints.push_back(
        endpoint_acl("e2", {allow(Subject::node("n-sender"))}));  // another endpoint

    // Both rules name the same node and differ in origin alone. An agent's request must pass over
    // the first rule and reach the allow. The closed blanket underneath would refuse it, so being
    // admitted proves that the second rule matched.
    AccessStore by_origin;
    by_origin.endpoints.push_back(endpoint_acl("e1",
                                               {deny(Subject::node("n-sender"), {}, OriginQualifier::User),
                                                allow(Subject::node("n-sender"), {}, OriginQualifier::Agent)},
                                               blanket(AccessMode::Closed)));

    // Open and closed subnets are mixed on purpose. Sharing red alone admits, and sharing red and
    // blue refuses because one closed subnet is enough. Green is closed and shared by no request,
    // so it would show up as a refusal if unshared subnets counted.
    AccessStore subnets;
    subnets.captured_subnets = {captured("red", AccessMode::Open), captured("blue", AccessMode::Closed),
                                captured("green", AccessMode::Closed)};

    // The keys differ in case from the requests in both directions: msg is asked for as MSG, and
    // DISCOVER as discover. There is no blanket value, so WAKE finds nothing that governs it and
    // falls through to ImplicitOpen.
    AccessStore per_surface_keys =
        node_modes(per_surface({{"msg", AccessMode::Closed}, {"DISCOVER", AccessMode::Closed}}));

    // The endpoint's rule list is empty so that evaluation gets as far as the endpoint's modes.
    AccessStore endpoint_open = node_closed;
    endpoint_open.endpoints.push_back(endpoint_acl("e1", {}, blanket(AccessMode::Open)));

    // The stored surface is lower case and the request's is upper case, so rule surfaces are also
    // matched without regard to case.
    AccessStore wildcard;
    wildcard.node.rules.push_back(deny(Subject::subnet_wildcard("red"), {"rc_attach"}));

    AccessStore captured_blanket;
    captured_blanket.captured_subnets = {captured("red", AccessMode::Closed)};

    // The table refers to the stores above instead of copying them, so they must outlive it.
    struct Case {
        const char* name;
        const AccessStore& store;
        AccessRequest request;
        Tier tier;
        bool allowed;
        // Compared for every row, so a decision made by a mode or a default must carry no subject,
        // and one made by a rule must name the subject of that rule.
        std::optional<Subject> subject = {};
    };
    // The two open defaults are kept apart. SurfaceDefaultOpen means a closed blanket was in play
    // and DISCOVER or WEB passed it over; ImplicitOpen means that nothing governed the request.
    // DISCOVER therefore gives the first when the closed subnet red is shared, and the second when
    // it is not.
    const Case cases[] = {
        {"an empty store admits", empty, remote("MSG"), Tier::ImplicitOpen, true},
        {"an empty store admits a local sender", empty, local("FORK"), Tier::ImplicitOpen, true},
        {"a closed blanket refuses MSG from another node", node_closed, remote("MSG"), Tier::NodeMode, false},
        {"a closed blanket does not govern DISCOVER", node_closed, remote("DISCOVER"),
         Tier::SurfaceDefaultOpen, true},
        {"a closed blanket does not govern WEB", node_closed, remote("web"), Tier::SurfaceDefaultOpen, true},
        {"a closed blanket never refuses a local sender", node_closed, local("MSG"), Tier::ImplicitOpen,
         true},
        {"an endpoint rule beats a node rule", endpoint_beats_node, remote("MSG", "n-sender", "alice"),
         Tier::EndpointRule, true, Subject::sender_endpoint("alice")},
        {"the node rule then refuses another sender of that node", endpoint_beats_node,
         remote("MSG", "n-sender", "bob"), Tier::NodeScopeRule, false, Subject::node("n-sender")},
        {"another endpoint's rules do not apply", node_rule_only, remote("MSG"), Tier::NodeScopeRule, false,
         Subject::node("n-sender")},
        {"a deny rule refuses a local sender too", node_rule_only, local("MSG", "n-sender"),
         Tier::NodeScopeRule, false, Subject::node("n-sender")},
        {"a user rule skips an agent", by_origin, remote("MSG", "n-sender", {}, true), Tier::EndpointRule,
         true, Subject::node("n-sender")},
        {"an agent rule skips a person", by_origin, remote("MSG", "n-sender", {}, false), Tier::EndpointRule,
         false, Subject::node("n-sender")},
        {"one closed captured subnet among the shared refuses", subnets,
         remote("MSG", "n-sender", {}, true, {"red", "blue"}), Tier::CapturedSubnetMode, false},
        {"a captured subnet not shared is ignored", subnets, remote("MSG", "n-sender", {}, true, {"red"}),
         Tier::CapturedSubnetMode, true},
        {"no shared captured subnet: open", subnets, remote("MSG", "n-sender", {}, true, {"white"}),
         Tier::ImplicitOpen, true},
        {"a per-surface key matches ignoring case", per_surface_keys, remote("MSG"), Tier::NodeMode, false},
        {"a per-surface entry closes a surface on by default", per_surface_keys, remote("discover"),
         Tier::NodeMode, false},
        {"a surface with no entry stays open", per_surface_keys, remote("WAKE"), Tier::ImplicitOpen, true},
        {"an open endpoint beats a closed node", endpoint_open, remote("MSG"), Tier::EndpointMode, true},
        {"a subnet wildcard matches a shared subnet", wildcard,
         remote("RC_ATTACH", "n-sender", {}, true, {"blue", "red"}), Tier::NodeScopeRule, false,
         Subject::subnet_wildcard("red")},
        {"a subnet wildcard covers only its surfaces", wildcard,
         remote("RC_VIEW", "n-sender", {}, true, {"red"}), Tier::ImplicitOpen, true},
        {"a captured blanket passed over by DISCOVER", captured_blanket,
         remote("DISCOVER", "n-sender", {}, true, {"red"}), Tier::SurfaceDefaultOpen, true},
        {"an unshared captured blanket is not consulted", captured_blanket, remote("DISCOVER"),
         Tier::ImplicitOpen, true},
    };
    for (const auto& c : cases) {
        const AccessDecision d = access_evaluate(c.store, c.request);
        EXPECT_EQ(access_tier_name(d.tier.kind), access_tier_name(c.tier)) << c.name;
        EXPECT_EQ(d.allowed, c.allowed) << c.name;
        EXPECT_EQ(d.tier.subject, c.subject) << c.name;
    }
}

// The list runs from the least specific subject to the most specific, so trying the rules simply
// in list order would give a different answer.
TEST(AccessEvaluate, RulesAreTriedBySpecificityThenInListOrder) {
    // Within one list: the sender-endpoint pass comes first, whatever the order
    // or the decision; within a pass the earlier rule wins.
    const std::vector<AccessRule> rules = {
        deny(Subject::subnet_wildcard("red")),
        deny(Subject::node("n-sender")),
        allow(Subject::node("n-sender")),
        allow(Subject::sender_endpoint("alice")),
    };
    // This request matches all four rules, and the last one wins because it names the sender
    // endpoint.
    const AccessRule* hit =
        access_first_matching_rule(rules, remote("MSG", "n-sender", "alice", true, {"red"}), "MSG");
    ASSERT_NE(hit, nullptr);
    // The result points into the list passed in, so its address tells which rule was hit. It is
    // valid only while that list lives and is not changed.
    EXPECT_EQ(hit, &rules[3]);
    // With bob the sender-endpoint pass finds nothing. The node pass then has two candidates, and
    // the deny wins by standing before the allow.
    hit = access_first_matching_rule(rules, remote("MSG", "n-sender", "bob", true, {"red"}), "MSG");
    EXPECT_EQ(hit, &rules[1]);
    // Neither node rule names n-other, so only the subnet pass is left to match.
    hit = access_first_matching_rule(rules, remote("MSG", "n-other", "bob", true, {"red"}), "MSG");
    EXPECT_EQ(hit, &rules[0]);
    EXPECT_EQ(access_first_matching_rule(rules, remote("MSG", "n-other", "bob", true, {"Red"}), "MSG"),
              nullptr);

    // A sender-endpoint rule needs a sender endpoint; comparisons are exact.
    EXPECT_FALSE(subject_matches(Subject::sender_endpoint("alice"), remote("MSG", "n", std::nullopt)));
    // Ignoring case is for surface names only. Endpoint ids, node ids and subnet names that differ
    // in case are different subjects.
    EXPECT_FALSE(subject_matches(Subject::sender_endpoint("alice"), remote("MSG", "n", "Alice")));
    EXPECT_FALSE(subject_matches(Subject::node("abc"), remote("MSG", "ABC")));
}

TEST(AccessEvaluate, TheEndpointAclIsFoundExactlyAndMadeOnce) {
    AccessStore store;
    store.endpoints.push_back(endpoint_acl("e1", {}, blanket(AccessMode::Open)));
    EXPECT_EQ(access_find_endpoint_acl(store, "E1"), nullptr);
    EXPECT_EQ(access_find_endpoint_acl(store, "e1"), &store.endpoints[0]);
    // Appends an empty ACL for an unknown endpoint and returns a reference into the store's
    // vector. Another append may move the elements, so a reference should not be held across one.
    EndpointAcl& made = access_endpoint_acl_mut(store, "e2");
    EXPECT_EQ(made.endpoint, "e2");
    EXPECT_TRUE(made.rules.empty() && made.modes.empty());
    // The second call finds the ACL made by the first, so the count stays at two.
    EXPECT_EQ(&access_endpoint_acl_mut(store, "e2"), &store.endpoints[1]);
    EXPECT_EQ(store.endpoints.size(), 2u);
}

}  // namespace
}  // namespace vyn::policy::access
