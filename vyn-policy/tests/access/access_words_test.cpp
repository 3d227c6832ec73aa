// The surface table and the words and texts built from rules: lookups that
// ignore case, the control-surface glossary, the removal command of a rule and
// the per-surface mode lookups.
#include <gtest/gtest.h>

#include "access_test_support.hpp"
#include "vyn/policy/access/access_records.hpp"
#include "vyn/policy/access/surfaces.hpp"

namespace vyn::policy::access {
namespace {

using namespace testing;

// These tests need no file or home directory: they call lookup and text functions on literal
// values and compare the results. The first two pin the surface table, its order and its wording.
// The others follow a rule from its fields to the command that removes it, then to the origins and
// surfaces it applies to, and end with the lookup and editing of modes. Matching without regard to
// case runs through most of them, with the origin word as the exception.
TEST(AccessSurfaces, LookupsIgnoreCaseAndFlagsDefaultToFalse) {
    EXPECT_EQ(surface_table_find("msg")->name, "MSG");
    EXPECT_EQ(surface_table_find("Discover")->name, "DISCOVER");
    // Case is ignored but the whole name must match, so one extra letter finds nothing.
    EXPECT_FALSE(surface_table_find("MSGS"));
    EXPECT_FALSE(surface_table_find("XFER"));  // retired names are not in the table
    EXPECT_EQ(surface_retired_find("xfer")->name, "XFER");
    EXPECT_FALSE(surface_retired_find("MSG"));
    EXPECT_TRUE(surface_on_by_default("web"));
    EXPECT_FALSE(surface_on_by_default("MSG"));
    // A name outside the table gets false from the flag lookups instead of an error.
    EXPECT_FALSE(surface_on_by_default("nowhere"));
    EXPECT_TRUE(surface_binds_single_sender("Msg"));
    EXPECT_FALSE(surface_binds_single_sender("RC_VIEW"));
    EXPECT_FALSE(surface_binds_single_sender("nowhere"));
    // The vector comparison also fixes the order, which is the order of the lines in the control
    // text.
    EXPECT_EQ(surface_names(),
              (std::vector<std::string_view>{"MSG", "RC_VIEW", "RC_ATTACH", "DIGEST", "WAKE", "SUSPEND",
                                             "SHELL_LINK", "DISCOVER", "WEB", "FORK"}));
}

// The text is compared whole. Only MSG binds the single sender; the other surfaces carry the
// wording for the whole machine, in line with surface_binds_single_sender.
TEST(AccessSurfaces, TheControlTextListsEverySurfaceWithItsScope) {
    EXPECT_EQ(
        surface_control_text(),
        "Control surfaces:\n"
        "  MSG — direct messages (a grant binds the single sender)\n"
        "  RC_VIEW — read-only terminal viewing (a grant admits the whole machine)\n"
        "  RC_ATTACH — interactive terminal control (a grant admits the whole machine)\n"
        "  DIGEST — cross-node digest pull (a grant admits the whole machine)\n"
        "  WAKE — waking a resting endpoint (a grant admits the whole machine)\n"
        "  SUSPEND — suspending a running endpoint (a grant admits the whole machine)\n"
        "  SHELL_LINK — driving a linked shell (a grant admits the whole machine)\n"
        "  DISCOVER — being found: resolve, advertise, and the resources blurb (a grant admits the whole "
        "machine)\n"
        "  WEB — reading served resources over HTTP (a grant admits the whole machine)\n"
        "  FORK — forking this endpoint, mind and all (a grant admits the whole machine)\n");
    // surface_control_lines is the same text without its heading, so the two cannot drift apart.
    EXPECT_EQ("Control surfaces:\n" + surface_control_lines(), surface_control_text());
}

// The scope "node" gives the node command, and any other scope here is placed after "remove" as
// the endpoint. An empty surface list is written as ALL, listed surfaces keep the spelling of the
// rule, and an origin of Any adds no option. The command does not say whether the rule allows or
// denies.
TEST(AccessWords, TheRemovalCommandRestatesTheRule) {
    struct Case {
        std::string scope;
        AccessRule rule;
        std::string want;
    };
    const Case cases[] = {
        {"node", allow(Subject::node("abc")), "vyn node access remove --surfaces ALL --node abc"},
        {"e1", deny(Subject::sender_endpoint("alice"), {"MSG", "rc_view"}),
         "vyn endpoint access remove e1 --surfaces MSG,rc_view --endpoint alice"},
        {"e1", allow(Subject::subnet_wildcard("red"), {"WEB"}, OriginQualifier::User),
         "vyn endpoint access remove e1 --surfaces WEB --any-of red --origin user"},
        {"node", deny(Subject::node("abc"), {}, OriginQualifier::Agent),
         "vyn node access remove --surfaces ALL --node abc --origin agent"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(access_remove_command_text(c.scope, c.rule), c.want);
    // A rule without an endpoint is labelled "node"; the labels have the same form as the scopes
    // in the cases above.
    EXPECT_EQ(rule_scope_label(std::nullopt), "node");
    EXPECT_EQ(rule_scope_label("e1"), "e1");
}

TEST(AccessWords, OriginsAndCoverage) {
    // Only the exact lowercase word "user" means a user. Another spelling, an empty word or a
    // missing one counts as an agent, so a rule limited to users does not admit a sender whose
    // origin is unclear.
    EXPECT_FALSE(origin_is_agent("user"));
    for (std::optional<std::string_view> word :
         {std::optional<std::string_view>("User"), std::optional<std::string_view>("agent"),
          std::optional<std::string_view>(""), std::optional<std::string_view>()})
        EXPECT_TRUE(origin_is_agent(word));
    EXPECT_EQ(origin_word(true), "agent");
    EXPECT_EQ(origin_word(false), "user");
    EXPECT_TRUE(origin_admits(OriginQualifier::Any, true));
    EXPECT_FALSE(origin_admits(OriginQualifier::User, true));
    EXPECT_FALSE(origin_admits(OriginQualifier::Agent, false));

    // The surface stored in the rule is matched without regard to case.
    EXPECT_TRUE(rule_covers_surface(allow(Subject::node("n"), {"rc_view"}), "RC_VIEW"));
    EXPECT_FALSE(rule_covers_surface(allow(Subject::node("n"), {"rc_view"}), "RC_ATTACH"));
    EXPECT_TRUE(rule_covers_surface(allow(Subject::node("n")), "FORK"));
    // An empty list is not expanded from the surface table, so it covers even names the table does
    // not hold.
    EXPECT_TRUE(rule_covers_surface(allow(Subject::node("n")), "anything at all"));
    EXPECT_EQ(provenance_word(Provenance::KnockApprove), "knock-approve");
    EXPECT_EQ(provenance_word(Provenance::CodeRedeem), "code-redeem");
}

TEST(AccessWords, PerSurfaceLookupsPreferTheExactKey) {
    // Two spellings of one surface can sit side by side because the map keys are case-sensitive.
    // Uppercase sorts before lowercase, so "Msg" precedes "msg".
    const Modes modes =
        per_surface({{"Msg", AccessMode::Closed}, {"msg", AccessMode::Open}}, AccessMode::Closed);
    EXPECT_EQ(surface_mode(modes, "msg"), AccessMode::Open);
    EXPECT_EQ(surface_mode(modes, "MSG"), AccessMode::Closed);  // "Msg" comes first in key order
    // surface_mode looks only at the per-surface entries. modes_mode_for goes on to the blanket
    // mode, which is why the next line gets Closed for the same surface.
    EXPECT_EQ(surface_mode(modes, "WAKE"), std::nullopt);
    EXPECT_EQ(modes_mode_for(modes, "WAKE"), AccessMode::Closed);
    EXPECT_EQ(modes_mode_for(blanket(AccessMode::Closed), "MSG"), AccessMode::Closed);
    // WEB is on by default, so the blanket mode gives no answer for it, whatever the case of the
    // name.
    EXPECT_EQ(modes_mode_for(blanket(AccessMode::Closed), "Web"), std::nullopt);

    Modes edited = modes;
    // Setting a mode first clears the way for a single entry: both "Msg" and "msg" are gone
    // afterwards and only "MSG" remains.
    set_surface_mode(edited, "MSG", AccessMode::Open);
    EXPECT_EQ(edited.per_surface, (std::map<std::string, AccessMode>{{"MSG", AccessMode::Open}}));
    // The result tells whether an entry was removed, so a second call returns false.
    EXPECT_TRUE(clear_surface_mode(edited, "msg"));
    EXPECT_FALSE(clear_surface_mode(edited, "msg"));
    set_all_mode(edited, AccessMode::Open);
    // With the per-surface entry cleared and the blanket mode changed from Closed to Open, nothing
    // else is left in the edited value.
    EXPECT_EQ(edited, blanket(AccessMode::Open));
    EXPECT_FALSE(edited.empty());
    EXPECT_TRUE(Modes{}.empty());
}

}  // namespace
}  // namespace vyn::policy::access
