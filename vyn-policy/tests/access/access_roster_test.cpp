/*
 * Checks how stored rules, modes and captured subnets are turned into a readable roster. Rules are
 * grouped by subject into typed items, modes are put into words by modes_summary, and the items
 * are then rendered as text lines, with or without colour, or as JSON. The order of items and the
 * exact wording are both part of what is checked. The last test is about a plainer listing, the
 * sender endpoints named by the rules of a whole store.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access/access_test_support.hpp"
#include "vyn/policy/access/access_roster.hpp"

namespace vyn::policy::access {
namespace {

using testing::allow;
using testing::blanket;
using testing::captured;
using testing::deny;
using testing::per_surface;

// The summary starts with the blanket value, if there is one, followed by the per-surface entries.
// Under a closed blanket it also names DISCOVER and WEB as open by default when they have no entry
// of their own, because the blanket does not govern them. Under an open blanket there is no
// exception to report. Empty modes give no text at all, not an empty string.
TEST(ModesSummary, WordsEveryPostureShape) {
    const AccessMode open = AccessMode::Open, closed = AccessMode::Closed;
    struct Case {
        Modes modes;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {blanket(closed), "closed (DISCOVER open (default), WEB open (default))"},
        {per_surface({{"MSG", closed}}, open), "open (MSG closed)"},
        {per_surface({{"WEB", open}}), "WEB open (pinned)"},
        {per_surface({{"DISCOVER", closed}}, closed), "closed (DISCOVER closed, WEB open (default))"},
        {Modes{}, std::nullopt},
        {blanket(open), "open"},
        // An open entry pins only a surface that is open by default.
        {per_surface({{"MSG", open}, {"WEB", open}}), "MSG open, WEB open (pinned)"},
        // An entry that differs only in case still counts as the surface's own.
        {per_surface({{"web", closed}}, closed), "closed (web closed, DISCOVER open (default))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modes_summary(c.modes), c.text) << (c.text ? *c.text : "(none)");
}

TEST(RuleCountPhrase, SingularOnlyForOne) {
    EXPECT_EQ(rule_count_phrase(0), "0 access rules");
    EXPECT_EQ(rule_count_phrase(1), "1 access rule");
    EXPECT_EQ(rule_count_phrase(2), "2 access rules");
}

// Kinds come in a fixed order: subnets, the home node, other nodes, endpoints. Within a kind the
// order is that of first mention, so n2 stands before n1. Allow and deny rules count alike: n2 has
// two denies, and scribe has one allow and one deny.
TEST(AccessRoster, EndpointRosterListsEveryKindInOrderWithItsCounts) {
    const std::vector<AccessRule> rules{
        allow(Subject::sender_endpoint("scribe")),
        allow(Subject::subnet_wildcard("lab"), {"MSG"}),
        deny(Subject::node("n2")),
        allow(Subject::sender_endpoint("far")),
        allow(Subject::node("n1")),
        deny(Subject::sender_endpoint("scribe"), {"WEB"}),
        deny(Subject::node("n2"), {"MSG"}),
    };
    // "home" is captured and named by no rule; "lab" is named and not captured.
    const std::vector<CapturedSubnetModes> caps{captured("home", AccessMode::Open)};
    // Only scribe has a known location. The endpoint far is missing from this map, so its item has
    // no node and no subnets, and its line shows the bare id.
    EndpointLocations where{{"scribe", {"box", {"lab", "home"}}}};

    auto items = access_effect_roster(rules, blanket(AccessMode::Closed), caps, "this-box", where);
    // Subnets named by rules come before those that are only captured. Lab has a count and no
    // mode; home has a mode and a count of 0, and its line leaves the zero count out.
    const std::vector<RosterItem> expected{
        RosterSubnet{"lab", std::nullopt, 1},
        RosterSubnet{"home", "open", 0},
        RosterHomeNode{"this-box", "closed (DISCOVER open (default), WEB open (default))"},
        RosterExternalNode{"n2", 2},
        RosterExternalNode{"n1", 1},
        RosterEndpoint{"scribe", "box", {"lab", "home"}, 2},
        RosterEndpoint{"far", std::nullopt, {}, 1},
    };
    EXPECT_EQ(items, expected);

    EXPECT_EQ(render_access_roster("access entities ruled for 'e1':", items, false),
              "access entities ruled for 'e1':\n"
              "  lab - 1 access rule\n"
              "  home - mode: open\n"
              "  this-box - mode: closed (DISCOVER open (default), WEB open (default))\n"
              "  n2 - 2 access rules\n"
              "  n1 - 1 access rule\n"
              "  scribe@box (lab, home) - 2 access rules\n"
              "  far - 1 access rule\n");

    // The node roster never lists sender endpoints, and without modes no home node.
    NodeAcl node{rules, {}};
    // Four items remain from the same rules: lab, home, n2 and n1. The size is asserted first
    // because back() on an empty vector is undefined.
    auto node_items = node_access_roster(node, caps, "this-box");
    ASSERT_EQ(node_items.size(), 4u);
    EXPECT_EQ(std::get<RosterExternalNode>(node_items.back()), (RosterExternalNode{"n1", 1}));
}

// The reset sequence closes each coloured line, so the colour does not run on into the next one.
// The home node and other nodes use different colours, and subnet lines stay plain even with
// colour on.
TEST(AccessRoster, ColourWrapsOnlyTheNodeLines) {
    const RosterItem home = RosterHomeNode{"box", "open"};
    const RosterItem other = RosterExternalNode{"n1", 3};
    const RosterItem subnet = RosterSubnet{"lab", "closed", 2};
    EXPECT_EQ(roster_item_line(home, true), "\x1b[36mbox - mode: open\x1b[0m");
    EXPECT_EQ(roster_item_line(other, true), "\x1b[90mn1 - 3 access rules\x1b[0m");
    EXPECT_EQ(roster_item_line(subnet, true), "lab - mode: closed - 2 access rules");
    EXPECT_EQ(roster_item_line(home, false), "box - mode: open");
}

TEST(AccessRoster, EmptyRosterSaysEveryDecisionIsAFallback) {
    auto items = access_effect_roster({}, {}, {}, "box", {});
    EXPECT_TRUE(items.empty());
    // Colour is requested here and the text still holds no escape sequences.
    EXPECT_EQ(render_access_roster("access entities ruled for 'e1':", items, true),
              "access entities ruled for 'e1':\n"
              "  (no ruled access entities — every decision comes from open fallbacks)\n");
}

// The expected keys are in insertion order, with subnet before rules. A plain nlohmann::json
// object would sort them by name, so the function has to build an ordered one. A count of 0 is
// still written, while a missing mode, a missing node and an empty subnet list leave their keys
// out.
TEST(AccessRoster, JsonIsTaggedByKindAndLeavesOutWhatIsAbsent) {
    EXPECT_EQ(roster_item_json(RosterSubnet{"lab", std::nullopt, 0}).dump(),
              R"({"kind":"subnet","subnet":"lab","rules":0})");
    EXPECT_EQ(roster_item_json(RosterSubnet{"lab", "open", 1}).dump(),
              R"({"kind":"subnet","subnet":"lab","mode":"open","rules":1})");
    EXPECT_EQ(roster_item_json(RosterHomeNode{"box", "open"}).dump(),
              R"({"kind":"home-node","node":"box","mode":"open"})");
    EXPECT_EQ(roster_item_json(RosterExternalNode{"n1", 2}).dump(),
              R"({"kind":"external-node","node":"n1","rules":2})");
    EXPECT_EQ(roster_item_json(RosterEndpoint{"far", std::nullopt, {}, 1}).dump(),
              R"({"kind":"endpoint","id":"far","rules":1})");
    EXPECT_EQ(roster_item_json(RosterEndpoint{"s", "box", {"lab"}, 2}).dump(),
              R"({"kind":"endpoint","id":"s","node":"box","shared_subnets":["lab"],"rules":2})");
}

}  // namespace
}  // namespace vyn::policy::access

namespace vyn::policy::access {
namespace {

// The endpoint ACLs are walked in order and the node's own rules come last. Carol appears twice
// because repeats are kept. Node and subnet subjects are skipped, and so are bob and eve, who own
// the ACLs but are not subjects of a rule.
TEST(AccessRuleSubjects, SenderEndpointsOfEveryRuleSetThenTheNodes) {
    AccessStore store;
    store.endpoints = {
        testing::endpoint_acl("bob", {testing::allow(Subject::sender_endpoint("carol")),
                                      testing::deny(Subject::node("n1")),
                                      testing::allow(Subject::sender_endpoint("dave"))}),
        testing::endpoint_acl("eve", {testing::allow(Subject::subnet_wildcard("lab")),
                                      testing::deny(Subject::sender_endpoint("carol"))}),
    };
    store.node.rules = {testing::allow(Subject::sender_endpoint("zed")),
                        testing::allow(Subject::node("n2"))};
    EXPECT_EQ(access_rule_subjects(store), (std::vector<std::string>{"carol", "dave", "carol", "zed"}));
    EXPECT_TRUE(access_rule_subjects(access_store_default()).empty());
}

}  // namespace
}  // namespace vyn::policy::access
