// Rule editing: the checks that keep an endpoint from writing for the whole
// node, the outcomes of adding and removing, the mode setters, and the posture
// queries the checks rest on.
#include "vyn/policy/access/access_edit.hpp"

#include <gtest/gtest.h>

#include "access_test_support.hpp"

namespace vyn::policy::access {
namespace {

using namespace testing;
using Verdict = AccessEditVerdict::Kind;

// By default the edit adds a rule to the ACL of e1. A scope of std::nullopt means the node-wide
// list, and remove turns the same rule into a removal.
AccessRuleEdit edit(AccessRule rule, std::optional<std::string> scope = "e1", bool remove = false) {
    AccessRuleEdit e;
    e.rule = std::move(rule);
    e.scope = std::move(scope);
    e.remove = remove;
    return e;
}

TEST(AccessEdit, TheChecksRefuseWhatOnlyTheEngineRoomMayWrite) {
    // The switch is set to false here rather than left unset. Unset would let the posture of each
    // surface decide, as PostureQueries shows.
    AccessStore grant_off;
    grant_off.endpoints_can_grant_nodes = false;
    // Closes WAKE alone for e1 and leaves the switch unset, so a refusal with this store comes
    // from the posture of that surface.
    AccessStore closed_on_wake;
    closed_on_wake.endpoints.push_back(endpoint_acl("e1", {}, per_surface({{"WAKE", AccessMode::Closed}})));

    struct Case {
        const char* name;
        AccessStore store;
        AccessRuleEdit edit;
        bool engine_room;
        bool admit_node;
        // Compared as a whole, so the subject, surface and mode a refusal carries must match too,
        // down to the surface's spelling.
        AccessEditVerdict want;
    };
    // The refusal rows pin which surface is named. With grants off and no surfaces listed, it is
    // MSG, reported with its Open mode although the switch is what refuses. For {"msg", "wake",
    // "FORK"} with WAKE closed, msg passes, wake matches WAKE in spite of its case, and the
    // verdict keeps the rule's own spelling. The later rows with grants off show which edits
    // escape the check: rules for people only, denies, subnet wildcards, and anything from the
    // engine room.
    const Case cases[] = {
        {"a node-wide deny without the engine room",
         {},
         edit(deny(Subject::node("n")), std::nullopt),
         false,
         true,
         AccessEditVerdict::node_scope_reserved()},
        {"a node-wide allow for an endpoint",
         {},
         edit(allow(Subject::sender_endpoint("a")), std::nullopt),
         false,
         false,
         AccessEditVerdict::node_scope_reserved()},
        {"the engine room writes node-wide",
         {},
         edit(allow(Subject::node("n")), std::nullopt),
         true,
         false,
         AccessEditVerdict::applied(AccessEditOutcome::Added)},
        {"a whole node without --admit-node",
         {},
         edit(allow(Subject::node("n"))),
         false,
         false,
         AccessEditVerdict::admit_node_unconfirmed(Subject::node("n"))},
        {"removing a deny for a whole node widens too",
         {},
         edit(deny(Subject::node("n")), "e1", true),
         false,
         false,
         AccessEditVerdict::admit_node_unconfirmed(Subject::node("n"))},
        {"with --admit-node but grants turned off: the first covered surface", grant_off,
         edit(allow(Subject::node("n"))), false, true,
         AccessEditVerdict::admit_node_refused("MSG", AccessMode::Open)},
        {"the first listed surface that is closed", closed_on_wake,
         edit(allow(Subject::node("n"), {"msg", "wake", "FORK"})), false, true,
         AccessEditVerdict::admit_node_refused("wake", AccessMode::Closed)},
        {"with --admit-node on open surfaces",
         {},
         edit(allow(Subject::node("n"), {"MSG"})),
         false,
         true,
         AccessEditVerdict::applied(AccessEditOutcome::Added)},
        {"a whole node for people only needs no confirmation", grant_off,
         edit(allow(Subject::node("n"), {}, OriginQualifier::User)), false, false,
         AccessEditVerdict::applied(AccessEditOutcome::Added)},
        {"a deny for a whole node needs no confirmation", grant_off, edit(deny(Subject::node("n"))), false,
         false, AccessEditVerdict::applied(AccessEditOutcome::Added)},
        {"a subnet wildcard is not a whole node", grant_off, edit(allow(Subject::subnet_wildcard("red"))),
         false, false, AccessEditVerdict::applied(AccessEditOutcome::Added)},
        {"the engine room is never asked", grant_off, edit(allow(Subject::node("n"))), true, false,
         AccessEditVerdict::applied(AccessEditOutcome::Added)},
    };
    for (const auto& c : cases) {
        // The call may change the store it is given, so each case works on a copy and keeps the
        // original for the comparison below.
        AccessStore store = c.store;
        const AccessEditVerdict got = access_rule_accept_notice(store, c.edit, c.engine_room, c.admit_node);
        EXPECT_EQ(got, c.want) << c.name << ": " << got.text();
        // An applied edit is expected to change the store, so only refusals are compared with the
        // original. What an edit leaves behind is tested through access_rule_upsert further down.
        if (got.kind != Verdict::Applied) {
            EXPECT_EQ(store, c.store) << c.name << ": a refusal changed the store";
        }
    }
}

// These sentences are compared word for word, so rewording one means changing it here as well. The
// mode appears in lower case inside the text, as "closed".
TEST(AccessEdit, RefusalsReadAsTheyAreShown) {
    EXPECT_EQ(AccessEditVerdict::admit_node_unconfirmed(Subject::node("abc")).text(),
              "this grant admits every endpoint on abc — not just the one named. Re-run with --admit-node to "
              "confirm you mean that");
    EXPECT_EQ(AccessEditVerdict::admit_node_refused("MSG", AccessMode::Closed).text(),
              "this node does not let an endpoint admit a whole node on MSG (posture is closed); the engine "
              "room can do it — `vyn node access ...`");
    EXPECT_EQ(
        AccessEditVerdict::node_scope_reserved().text(),
        "node-wide rules cover every endpoint on this machine and only the engine room may write them — "
        "`vyn node access ...` from the engine room, or rule about your own endpoint with `vyn endpoint "
        "access ...`");
    // Success has no message, so a caller can print the text only when there is a refusal to
    // explain.
    EXPECT_EQ(AccessEditVerdict::applied(AccessEditOutcome::Added).text(), "");
}

TEST(AccessEdit, AddingReplacesTheSameTargetAndRemovingTakesEveryOne) {
    AccessStore store;
    AccessRule first = allow(Subject::node("n"), {"MSG", "WAKE"});
    EXPECT_EQ(access_rule_upsert(store, edit(first)), AccessEditOutcome::Added);

    // Surfaces are compared as a set: WAKE, MSG, WAKE names the same two as MSG, WAKE. With the
    // effect also still allow, the outcome is Unchanged, even though the stored rule is
    // overwritten with the new one.
    AccessRule approved = allow(Subject::node("n"), {"WAKE", "MSG", "WAKE"});
    approved.provenance = Provenance::KnockApprove;
    EXPECT_EQ(access_rule_upsert(store, edit(approved)), AccessEditOutcome::Unchanged);
    ASSERT_EQ(store.endpoints.at(0).rules.size(), 1u);
    EXPECT_EQ(store.endpoints[0].rules[0], approved);  // wholesale: provenance and order included

    // Same subject, origin and surfaces, but allow has become deny. The effect is not part of the
    // target, so the old rule is replaced instead of gaining a contradicting neighbour.
    EXPECT_EQ(access_rule_upsert(store, edit(deny(Subject::node("n"), {"MSG", "WAKE"}))),
              AccessEditOutcome::Replaced);
    // Another origin, other surfaces or another spelling is another target.
    EXPECT_EQ(
        access_rule_upsert(store, edit(deny(Subject::node("n"), {"MSG", "WAKE"}, OriginQualifier::Agent))),
        AccessEditOutcome::Added);
    EXPECT_EQ(access_rule_upsert(store, edit(deny(Subject::node("n"), {"msg", "WAKE"}))),
              AccessEditOutcome::Added);
    // The three are the deny on MSG and WAKE, the same deny for agents, and the one spelled msg.
    EXPECT_EQ(store.endpoints[0].rules.size(), 3u);

    // A hand-edited file may hold the target twice: removal takes both, allow and deny alike.
    store.endpoints[0].rules.push_back(allow(Subject::node("n"), {"MSG", "WAKE"}));
    // The edit says allow and lists the surfaces the other way round, yet it takes the deny as
    // well as the allow just pushed. Four rules become two: the agent one and the msg one.
    EXPECT_EQ(access_rule_upsert(store, edit(allow(Subject::node("n"), {"WAKE", "MSG"}), "e1", true)),
              AccessEditOutcome::Removed);
    EXPECT_EQ(store.endpoints[0].rules.size(), 2u);

    // Removing what is not there leaves no empty ACL behind; removing the last rule prunes it.
    EXPECT_EQ(access_rule_upsert(store, edit(allow(Subject::node("x")), "e9", true)),
              AccessEditOutcome::Unchanged);
    // Still just e1: looking for a rule to remove must not create an ACL for e9.
    EXPECT_EQ(store.endpoints.size(), 1u);
    EXPECT_EQ(access_rule_upsert(
                  store, edit(deny(Subject::node("n"), {"MSG", "WAKE"}, OriginQualifier::Agent), "e1", true)),
              AccessEditOutcome::Removed);
    // This was the last rule of e1, and no mode was set on it, so the whole ACL disappears with
    // it.
    EXPECT_EQ(access_rule_upsert(store, edit(deny(Subject::node("n"), {"msg", "WAKE"}), "e1", true)),
              AccessEditOutcome::Removed);
    EXPECT_TRUE(store.endpoints.empty());

    // The node-wide list is the target without a scope, and is never pruned away.
    EXPECT_EQ(access_rule_upsert(store, edit(deny(Subject::node("n")), std::nullopt)),
              AccessEditOutcome::Added);
    EXPECT_EQ(access_rule_upsert(store, edit(deny(Subject::node("n")), std::nullopt, true)),
              AccessEditOutcome::Removed);
    EXPECT_TRUE(store.node.empty());
    EXPECT_TRUE(store.endpoints.empty());
}

TEST(AccessEdit, TheSmallerOperationsOnAclsAndModes) {
    AccessStore store;
    // e1 holds two rules about n that differ in effect and surfaces, so neither upsert target
    // would cover both. Removing by node ignores those differences.
    store.endpoints.push_back(endpoint_acl(
        "e1", {allow(Subject::node("n"), {"MSG"}), deny(Subject::node("n")), allow(Subject::node("m"))}));
    store.endpoints.push_back(endpoint_acl("e2", {allow(Subject::node("n"))}));
    // False means nothing was removed, whether the endpoint has no ACL, as with e3, or has one
    // without a rule for that node, as with z.
    EXPECT_FALSE(access_remove_node_rules(store, "e3", "n"));
    EXPECT_FALSE(access_remove_node_rules(store, "e1", "z"));
    EXPECT_TRUE(access_remove_node_rules(store, "e1", "n"));
    EXPECT_EQ(store.endpoints[0].rules, std::vector<AccessRule>{allow(Subject::node("m"))});
    EXPECT_TRUE(access_remove_node_rules(store, "e2", "n"));  // its last rule: the ACL goes
    ASSERT_EQ(store.endpoints.size(), 1u);

    // The ACL of e1 has a rule left but no mode. Rules do not count as a setting here, so it is
    // closed.
    EXPECT_TRUE(access_close_if_unset(store, "e1"));
    EXPECT_EQ(store.endpoints[0].modes, blanket(AccessMode::Closed));
    EXPECT_TRUE(access_close_if_unset(store, "fresh"));  // made, and closed
    EXPECT_EQ(access_find_endpoint_acl(store, "fresh")->modes, blanket(AccessMode::Closed));

    // e4 has no ACL yet; asking for a mutable one creates it.
    EndpointAcl& acl = access_endpoint_acl_mut(store, "e4");
    access_set_endpoint_surface_mode(acl, "WEB", AccessMode::Open);
    EXPECT_FALSE(access_close_if_unset(store, "e4"));  // a per-surface entry is a mode
    // The call above can add an ACL to the store, as it did for "fresh", so the reference is
    // fetched again rather than carried across it.
    EndpointAcl& e4 = access_endpoint_acl_mut(store, "e4");
    access_set_endpoint_surface_mode(e4, "MSG", AccessMode::Closed);
    // Setting msg after MSG leaves one entry, not two: the old spelling is matched without regard
    // to case, dropped, and replaced by the new one. Otherwise a stale Closed would remain next to
    // Open, and a lookup could find either.
    access_set_endpoint_surface_mode(e4, "msg", AccessMode::Open);
    EXPECT_EQ(e4.modes.per_surface,
              (std::map<std::string, AccessMode>{{"WEB", AccessMode::Open}, {"msg", AccessMode::Open}}));
    EXPECT_EQ(access_endpoint_surface_mode(e4, "MSG"), AccessMode::Open);
    EXPECT_EQ(access_endpoint_surface_mode(e4, "wake"), std::nullopt);
    access_set_endpoint_blanket(e4, AccessMode::Closed);
    EXPECT_EQ(access_endpoint_surface_mode(e4, "wake"), std::nullopt);  // no fall-back to the blanket
    // Clearing ignores case too, so Msg removes the msg entry. The second call finds nothing and
    // returns false.
    EXPECT_TRUE(access_clear_endpoint_surface_mode(e4, "Msg"));
    EXPECT_FALSE(access_clear_endpoint_surface_mode(e4, "MSG"));

    // e4 still has a WEB entry and a blanket mode at this point; dropping takes the ACL as a
    // whole, which is why the repeat returns false.
    EXPECT_TRUE(access_drop_entries(store, "e4"));
    EXPECT_FALSE(access_drop_entries(store, "e4"));

    // Unlike surfaces, subnet names are matched exactly. The second red overwrites the first, Open
    // becoming Closed, while Red gets an entry of its own.
    access_capture_subnet_mode(store, "red", AccessMode::Open);
    access_capture_subnet_mode(store, "red", AccessMode::Closed);
    access_capture_subnet_mode(store, "Red", AccessMode::Open);
    EXPECT_EQ(store.captured_subnets, (std::vector<CapturedSubnetModes>{captured("red", AccessMode::Closed),
                                                                        captured("Red", AccessMode::Open)}));
    EXPECT_TRUE(access_has_captured_subnet(store, "Red"));
    EXPECT_FALSE(access_has_captured_subnet(store, "RED"));
}

TEST(AccessEdit, PostureQueries) {
    AccessStore store;
    // No request: a closed captured subnet counts whatever a sender would share.
    store.captured_subnets = {captured("red", AccessMode::Open), captured("blue", AccessMode::Closed)};
    // Neither e1 nor the node has a mode, so the captured subnets decide, and one closed subnet
    // (blue) outweighs the open one.
    EXPECT_EQ(access_effective_mode(store, "e1", "MSG"), AccessMode::Closed);
    EXPECT_EQ(access_effective_mode(store, "e1", "WEB"),
              AccessMode::Open);  // on by default: blanket not applied
    // A node-wide blanket takes precedence over the captured subnets: blue is still closed, yet
    // MSG is now open.
    store.node.modes = blanket(AccessMode::Open);
    EXPECT_EQ(access_effective_mode(store, "e1", "MSG"), AccessMode::Open);
    // The endpoint's own entry beats the node blanket, and is found as fork although stored as
    // FORK. e2 has no ACL and so still gets the node's Open.
    store.endpoints.push_back(endpoint_acl("e1", {}, per_surface({{"FORK", AccessMode::Closed}})));
    EXPECT_EQ(access_effective_mode(store, "e1", "fork"), AccessMode::Closed);
    EXPECT_EQ(access_effective_mode(store, "e2", "FORK"), AccessMode::Open);

    // May an endpoint admit a whole node: the switch when set, else an open posture.
    EXPECT_TRUE(access_endpoint_may_admit_node(store, "e1", "MSG"));
    EXPECT_FALSE(access_endpoint_may_admit_node(store, "e1", "FORK"));
    // Once set, the switch overrides the posture in both directions: true admits on the closed
    // FORK, and false refuses on the open MSG.
    store.endpoints_can_grant_nodes = true;
    EXPECT_TRUE(access_endpoint_may_admit_node(store, "e1", "FORK"));
    store.endpoints_can_grant_nodes = false;
    EXPECT_FALSE(access_endpoint_may_admit_node(store, "e1", "MSG"));

    // Locked: closed on a surface not on by default with no allow rule covering it.
    EXPECT_TRUE(surface_table_any(store, "e1"));
    EXPECT_FALSE(surface_table_any(store, "e2"));
    // A deny that names FORK admits nobody, so it does not count as cover.
    store.node.rules.push_back(deny(Subject::node("x"), {"FORK"}));
    EXPECT_TRUE(surface_table_any(store, "e1"));
    EXPECT_FALSE(access_allow_rule_covers(store, "e1", "FORK"));
    // One allow is enough to end the lock, even a node-wide one limited to a subnet and to people,
    // with its surface in the other case.
    store.node.rules.push_back(allow(Subject::subnet_wildcard("red"), {"fork"}, OriginQualifier::User));
    EXPECT_TRUE(access_allow_rule_covers(store, "e1", "FORK"));
    EXPECT_FALSE(surface_table_any(store, "e1"));

    AccessStore closed_web;
    closed_web.endpoints.push_back(endpoint_acl("e1", {}, per_surface({{"WEB", AccessMode::Closed}})));
    EXPECT_FALSE(surface_table_any(closed_web, "e1"));  // surfaces on by default do not lock

    AccessStore senders;
    senders.node.rules = {allow(Subject::sender_endpoint("c")), deny(Subject::node("x"))};
    senders.endpoints = {
        endpoint_acl("e1", {allow(Subject::sender_endpoint("a")), deny(Subject::sender_endpoint("b"))}),
        endpoint_acl("e2", {allow(Subject::sender_endpoint("a"))})};
    // Endpoint ACLs come first in stored order, then the node-wide list, which is why c is last
    // although it was set first. Allows and denies both count, node subjects are skipped, and the
    // repeated a is kept, so a caller wanting unique ids must filter them.
    EXPECT_EQ(access_rule_sender_endpoints(senders), (std::vector<std::string>{"a", "b", "a", "c"}));
}

TEST(AccessEdit, WideningForAWholeNodeAndTheSameTarget) {
    // An edit widens when it adds an allow or removes a deny; the opposite pairs narrow access and
    // give false.
    EXPECT_TRUE(rule_edit_admits_node(edit(allow(Subject::node("n")))));
    EXPECT_TRUE(rule_edit_admits_node(edit(allow(Subject::node("n"), {}, OriginQualifier::Agent))));
    // A rule for people only does not admit the node's agents, so it is not treated as admitting
    // the whole node.
    EXPECT_FALSE(rule_edit_admits_node(edit(allow(Subject::node("n"), {}, OriginQualifier::User))));
    EXPECT_FALSE(rule_edit_admits_node(edit(allow(Subject::node("n")), "e1", true)));
    EXPECT_TRUE(rule_edit_admits_node(edit(deny(Subject::node("n")), "e1", true)));
    EXPECT_FALSE(rule_edit_admits_node(edit(deny(Subject::node("n")))));
    // The subject's kind decides, not its text: n is an endpoint here, not a node.
    EXPECT_FALSE(rule_edit_admits_node(edit(allow(Subject::sender_endpoint("n")))));

    // Effect, surface order and repeats are all ignored: {A, B} and {B, A, A} are the same set.
    EXPECT_TRUE(
        rule_same_target(allow(Subject::node("n"), {"A", "B"}), deny(Subject::node("n"), {"B", "A", "A"})));
    EXPECT_FALSE(rule_same_target(allow(Subject::node("n")), allow(Subject::sender_endpoint("n"))));
    // Surface spelling counts for the target, though mode lookups ignore case. This is why the
    // upsert test can hold MSG and msg rules side by side.
    EXPECT_FALSE(rule_same_target(allow(Subject::node("n"), {"A"}), allow(Subject::node("n"), {"a"})));
    EXPECT_FALSE(
        rule_same_target(allow(Subject::node("n")), allow(Subject::node("n"), {}, OriginQualifier::User)));
}

}  // namespace
}  // namespace vyn::policy::access
