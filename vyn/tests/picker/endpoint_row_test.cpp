// The row status every endpoint view classifies by, remote rows built from
// the registry, and the project lookup of the listings.
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "vyn/cli/model/endpoint_row.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::endpoint_row_test {
namespace {

// Baseline for the status cases: online, with the controller, the flags and the controllable mark
// left at their defaults. Only the state argument can then steer the result, and a case has to set
// just the fields its rule looks at.
EndpointRow online_row(std::string state) {
    EndpointRow row;
    row.id = "a";
    row.liveness = EndpointLiveness::Online;
    row.state = std::move(state);
    return row;
}

// Pins the precedence in endpoint_row_status: offline, suspended, unbound, controlled, harness
// only, online. The early cases satisfy two rules at once, so swapping two checks shows up as a
// wrong winner and not as a silent pass.
TEST(EndpointRowStatus, FirstMatchingRuleWins) {
    struct Case {
        const char* what;
        EndpointRow row;
        EndpointRowStatus want;
    };
    // Takes the row by value and returns the edited copy, so each case can be built inside the
    // initializer list without touching another case.
    auto with = [](EndpointRow row, auto change) {
        change(row);
        return row;
    };
    // Two optional fields matter here. A controller that is present but empty still means
    // controlled, so the rule tests presence and not text. For a live agent, an absent
    // controllable mark gives the same result as false; only an explicit true makes it plain
    // online. States other than live_agent skip that check.
    const std::vector<Case> cases = {
        {"offline beats controlled",
         with(online_row("live_agent"),
              [](EndpointRow& r) {
                  r.liveness = EndpointLiveness::Offline;
                  r.controlled = true;
                  r.controller = "n1";
              }),
         status_offline},
        {"suspended beats unbound",
         with(online_row(""),
              [](EndpointRow& r) {
                  r.liveness = EndpointLiveness::Suspended;
                  r.unbound = true;
              }),
         status_suspended},
        {"unbound beats a controller",
         with(online_row("live_agent"),
              [](EndpointRow& r) {
                  r.unbound = true;
                  r.controller = "n1";
              }),
         status_unbound},
        {"an empty controller still controls",
         with(online_row("live_agent"), [](EndpointRow& r) { r.controller = ""; }), status_controlled},
        {"controlled flag", with(online_row("live_agent"), [](EndpointRow& r) { r.controlled = true; }),
         status_controlled},
        {"live agent, controllable absent", online_row("live_agent"), status_harness_only},
        {"live agent, controllable false",
         with(online_row("live_agent"), [](EndpointRow& r) { r.controllable = false; }), status_harness_only},
        {"live agent, controllable",
         with(online_row("live_agent"), [](EndpointRow& r) { r.controllable = true; }), status_online},
        {"any other state", online_row("ready_agent"), status_online},
        {"empty state", online_row(""), status_online},
    };
    for (const auto& c : cases)
        EXPECT_EQ(endpoint_row_status(c.row), c.want) << c.what;
}

// The codes are written as bare numbers on purpose: they index the label, colour and glyph tables,
// so renumbering a status constant without moving its table entries fails here.
TEST(EndpointRowStatus, TablesByCode) {
    const std::vector<std::tuple<EndpointRowStatus, std::string, std::string, std::string>> table = {
        {0, "OFFLINE", "90", "\u25A2"},
        {1, "SUSPENDED", "90", "\u25A0"},
        {2, "ONLINE", "32", "\u25A0"},
        {3, "ONLINE - HARNESS ONLY", "93", "\u25A2"},
        {4, "ONLINE + CONTROLLED", "34", "\u25A0"},
        {5, "UNBOUND", "31", "\u25A0"},
    };
    for (const auto& [code, label, colour, glyph] : table) {
        EXPECT_EQ(status_label(code), label);
        EXPECT_EQ(status_colour(code), colour);
        EXPECT_EQ(status_glyph(code), glyph);
        // The flag selects colour. Without it the badge is the bare glyph; with it the glyph sits
        // between an SGR colour sequence and a reset, so code 2 gives ESC[32m, the glyph, then
        // ESC[0m. The reset keeps the colour from running into the text that follows.
        EXPECT_EQ(status_badge(code, false), glyph);
        EXPECT_EQ(status_badge(code, true), "\x1b[" + colour + "m" + glyph + "\x1b[0m");
    }
    // A stray code never reads past the tables.
    EXPECT_EQ(status_label(200), "OFFLINE");
    EXPECT_EQ(liveness_name(EndpointLiveness::Suspended), "Suspended");
}

net::registry::RegistryEndpointRow registry_row(net::registry::Status status) {
    net::registry::RegistryEndpointRow row;
    row.endpoint_id = "ep";
    row.node = std::string(64, 'b');
    row.status = status;
    return row;
}

// Checks the conversion and the classification together. Dormant folds into Online, so it cannot
// be told from Active by liveness. A suspended instance that is not bound still shows as
// suspended; the missing binding only surfaces when the instance is online.
TEST(EndpointRowFromRegistry, StatusOfARemoteInstance) {
    using net::registry::Status;
    struct Case {
        const char* what;
        Status status;
        bool bound;
        bool harness_only;
        EndpointLiveness liveness;
        EndpointRowStatus want;
    };
    const std::vector<Case> cases = {
        {"active", Status::Active, true, false, EndpointLiveness::Online, status_online},
        {"dormant is online", Status::Dormant, true, false, EndpointLiveness::Online, status_online},
        {"suspended", Status::Suspended, true, false, EndpointLiveness::Suspended, status_suspended},
        {"unbound only while online", Status::Suspended, false, false, EndpointLiveness::Suspended,
         status_suspended},
        {"active, not bound", Status::Active, false, false, EndpointLiveness::Online, status_unbound},
        {"harness only", Status::Active, true, true, EndpointLiveness::Online, status_harness_only},
    };
    for (const auto& c : cases) {
        auto reg = registry_row(c.status);
        reg.bound = c.bound;
        reg.harness_only = c.harness_only;
        const EndpointRow row = endpoint_row_from_registry(reg, "Lab (bbbbbbbb…)", std::nullopt);
        EXPECT_EQ(row.liveness, c.liveness) << c.what;
        EXPECT_EQ(endpoint_row_status(row), c.want) << c.what;
    }
}

// Sets both harness_only and controlled, so the final status also shows that the controlled rule
// wins over harness only for remote rows.
TEST(EndpointRowFromRegistry, CopiesTheInstanceFields) {
    auto reg = registry_row(net::registry::Status::Active);
    reg.adapter = "claude";
    reg.resources = "docs";
    reg.recent_projects = {"p1", "p2"};
    reg.harness_only = true;
    reg.controlled = true;
    const EndpointRow row = endpoint_row_from_registry(reg, "Lab (bbbbbbbb…)", "Ctl (cccccccc…)");
    EXPECT_EQ(row.id, "ep");
    // The conversion leaves the sort key and the subnets empty. Whoever builds the row has to fill
    // them in, as first_seen does in the merge test below.
    EXPECT_EQ(row.node_sort_key, "");
    EXPECT_EQ(row.node_label, "Lab (bbbbbbbb…)");
    EXPECT_EQ(row.node_id, reg.node);
    EXPECT_EQ(row.adapter, "claude");
    EXPECT_EQ(row.project_ids, (std::vector<std::string>{"p1", "p2"}));
    // A registry row carries recent project ids only, so project_ids is filled while projects
    // stays empty.
    EXPECT_TRUE(row.projects.empty());
    EXPECT_EQ(row.resources, "docs");
    // The state is derived from the harness-only mark: with it the row reads as live_agent and
    // controllable is false, which is the pair the harness-only rule needs. Without it the state
    // is empty and controllable is absent.
    EXPECT_EQ(row.state, "live_agent");
    EXPECT_TRUE(row.subnets.empty());
    EXPECT_EQ(row.controller, "Ctl (cccccccc…)");
    EXPECT_FALSE(row.is_local);
    EXPECT_TRUE(row.controlled);
    // controllable is an optional, so this holds only when a value is present and false; an absent
    // value would not compare equal.
    EXPECT_EQ(row.controllable, false);
    EXPECT_EQ(endpoint_row_status(row), status_controlled);
    // Without the harness-only mark nothing is said about controllability.
    reg.harness_only = false;
    const EndpointRow plain = endpoint_row_from_registry(reg, "x", std::nullopt);
    EXPECT_EQ(plain.state, "");
    EXPECT_EQ(plain.controllable, std::nullopt);
    EXPECT_EQ(plain.adapter, "claude");
    // An absent adapter becomes an empty string in the row, not a missing value.
    reg.adapter.reset();
    EXPECT_EQ(endpoint_row_from_registry(reg, "x", std::nullopt).adapter, "");
}

TEST(EndpointRowMerge, OneRowPerEndpointAndNodeWhateverTheSubnetOrder) {
    using net::registry::Status;
    auto suspended = registry_row(Status::Suspended);
    auto active = registry_row(Status::Active);
    active.resources = "from B";
    // Builds the row as it stands after the first report: converted, then given its sort key and
    // the one subnet it was seen in.
    auto first_seen = [](const net::registry::RegistryEndpointRow& r, std::string subnet) {
        EndpointRow row = endpoint_row_from_registry(r, "Lab (bbbbbbbb…)", std::nullopt);
        row.node_sort_key = "Lab (bbbbbbbb…)";
        row.subnets = {std::move(subnet)};
        return row;
    };
    // Suspended in A, then Active in B: the higher report rebuilds the row.
    EndpointRow ab = first_seen(suspended, "A");
    // A rebuild replaces the converted fields, such as liveness and resources, but must keep the
    // subnets gathered so far and leave the sort key filled, although a fresh conversion has
    // neither.
    merge_registry_report(ab, active, "B", "Lab (bbbbbbbb…)", std::nullopt);
    EXPECT_EQ(ab.liveness, EndpointLiveness::Online);
    EXPECT_EQ(ab.resources, "from B");
    EXPECT_EQ(ab.subnets, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ab.node_sort_key, "Lab (bbbbbbbb…)");
    // Active in B, then Suspended in A: the lower report only adds its subnet.
    EndpointRow ba = first_seen(active, "B");
    // The label "other" is passed so that a wrongly rebuilt row would be noticed: the label below
    // has to remain the first one.
    merge_registry_report(ba, suspended, "A", "other", std::nullopt);
    EXPECT_EQ(ba.liveness, EndpointLiveness::Online);
    EXPECT_EQ(ba.subnets, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(ba.node_label, "Lab (bbbbbbbb…)");
    // An equal rank keeps the first report, and a subnet is listed once.
    auto dormant = registry_row(Status::Dormant);
    dormant.resources = "later";
    // Dormant ranks equal to Active, and replacing takes a strictly higher rank, so "later" is
    // dropped. Subnet B is already listed and is not added again.
    merge_registry_report(ba, dormant, "B", "x", std::nullopt);
    EXPECT_EQ(ba.resources, "from B");
    EXPECT_EQ(ba.subnets, (std::vector<std::string>{"B", "A"}));
}

TEST(EndpointRowGroups, MembershipHeadersAndTheCycle) {
    EndpointRow local;
    local.is_local = true;
    local.project_ids = {"p1", "p2"};
    EndpointRow remote;
    remote.project_ids = {"p1"};
    EXPECT_TRUE(row_in_group(local, GroupMode::Project, "p2"));
    EXPECT_FALSE(row_in_group(local, GroupMode::Project, "p"));  // exact ids only
    // The project id matches, but the row is not local. Remote rows stay out of project groups and
    // appear under Subnets instead.
    EXPECT_FALSE(row_in_group(remote, GroupMode::Project, "p1"));
    EXPECT_TRUE(row_in_group(local, GroupMode::Here, ""));
    EXPECT_TRUE(row_in_group(remote, GroupMode::Subnets, ""));
    EXPECT_FALSE(row_in_group(local, GroupMode::Subnets, ""));
    EXPECT_EQ(group_header(GroupMode::Project, "vyn", "box"), "vyn/");
    EXPECT_EQ(group_header(GroupMode::Here, "vyn", "box"), "box (here)");
    EXPECT_EQ(group_header(GroupMode::Subnets, "vyn", "box"), "Subnets");
    // Stepping wraps at both ends: forward from Subnets, the last mode, to Project, the first, and
    // back again with -1.
    EXPECT_EQ(group_mode_step(GroupMode::Subnets, 1), GroupMode::Project);
    EXPECT_EQ(group_mode_step(GroupMode::Project, -1), GroupMode::Subnets);
    EXPECT_EQ(group_mode_step(static_cast<GroupMode>(7), 1),
              GroupMode::Here);  // an unknown mode counts as the first

    // Both rows share a sort key, so the id decides. "B" is byte 0x42 and "a" is 0x61, so "B"
    // comes first; a case-insensitive compare would reverse them.
    EndpointRow b = local, a = local;
    a.node_sort_key = b.node_sort_key = "local";
    a.id = "B";
    b.id = "a";
    EXPECT_TRUE(compare_rows(a, b));  // byte order: upper case first
}

// One project needs no choice when its directory equals the current one or is empty, meaning there
// is nothing to differ from. Two projects always need one, even when both sit in /w.
TEST(EndpointRowProjects, AChoiceIsNeededForSeveralOrAnotherDirectory) {
    EXPECT_FALSE(project_choice_needed("/w", {}));
    EXPECT_FALSE(project_choice_needed("/w", {{"p", "/w", "P"}}));
    EXPECT_FALSE(project_choice_needed("/w", {{"p", "", "P"}}));
    EXPECT_TRUE(project_choice_needed("/w", {{"p", "/x", "P"}}));
    EXPECT_TRUE(project_choice_needed("/w", {{"p", "/w", "P"}, {"q", "/w", "Q"}}));
}

TEST(EndpointRowTimes, SessionTimesAndLines) {
    // Times are printed in local time, so the zone is fixed to UTC and tzset has to run after TZ
    // changes. The optional allows the override to be ended by hand before the second tzset; a
    // plain local would last until after that call.
    std::optional<test_support::ScopedEnv> tz(std::in_place, "TZ", "UTC");
    ::tzset();
    EXPECT_EQ(format_session_time("2026-12-15T15:07:09Z"), "03:07PM 12-15-2026");
    EXPECT_EQ(format_session_time("2026-12-15 15:07:09Z"), "03:07PM 12-15-2026");
    // The offset is applied and the fraction dropped: 15:07 at +02:00 is 13:07 UTC, shown as
    // 01:07PM.
    EXPECT_EQ(format_session_time("2026-12-15T15:07:09.123+02:00"), "01:07PM 12-15-2026");
    // Lower-case separators are accepted, and hour 0 prints as 12 AM.
    EXPECT_EQ(format_session_time("2026-12-15t00:30:00z"), "12:30AM 12-15-2026");
    // Text that does not parse comes back unchanged: impossible dates, a missing zone, missing
    // seconds and the empty string.
    for (const char* text : {"yesterday", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                             "2026-12-15T15:07:09", "2026-12-15T15:07Z", ""})
        EXPECT_EQ(format_session_time(text), text) << text;

    PriorSession session{"abcdef123456", "2026-12-15T15:07:09Z", "clear", "", std::nullopt, "claude"};
    EXPECT_EQ(prior_session_line(session), "clear [claude] - 03:07PM 12-15-2026 (\u202623456)");
    session.project = "vyn";
    session.adapter.reset();
    session.session_id = "ab";
    // A project takes the place of "clear", an absent adapter drops the brackets, and an id
    // shorter than five characters is shown whole, still after the ellipsis.
    EXPECT_EQ(prior_session_line(session), "vyn - 03:07PM 12-15-2026 (\u2026ab)");
    tz.reset();
    ::tzset();
}

TEST(PickerProjects, RefsElseTheBareProjectElseNone) {
    store::ProjectIndex index;
    auto entry = [](std::optional<std::string> id, std::optional<std::string> display,
                    std::vector<store::ProjectRefEntry> refs) {
        store::EndpointProject p;
        p.project_id = std::move(id);
        p.display = std::move(display);
        p.refs = std::move(refs);
        return p;
    };
    // This entry has refs as well as a project id, so "ignored" must not appear in any result. The
    // fourth field of a ref is not carried into the choice.
    index.endpoints["refs"] = entry("ignored", std::nullopt,
                                    {store::ProjectRefEntry{"p1", "/w/one", "One", std::nullopt},
                                     store::ProjectRefEntry{"p2", "", "Two", "context-recency"}});
    index.endpoints["bare"] = entry("p3", std::nullopt, {});
    index.endpoints["shown"] = entry("p4", "Four", {});
    index.endpoints["empty"] = entry(std::nullopt, std::nullopt, {});
    const store::ProjectIndexRead read = index;

    EXPECT_EQ(endpoint_projects(read, "refs"),
              (std::vector<ProjectChoice>{{"p1", "/w/one", "One"}, {"p2", "", "Two"}}));
    // picker_data_load returns the first choice of the list.
    EXPECT_EQ(picker_data_load(read, "refs"), (ProjectChoice{"p1", "/w/one", "One"}));
    // A bare project has no directory, and its id stands in for the missing display name.
    EXPECT_EQ(picker_data_load(read, "bare"), (ProjectChoice{"p3", "", "p3"}));
    EXPECT_EQ(picker_data_load(read, "shown"), (ProjectChoice{"p4", "", "Four"}));
    EXPECT_EQ(picker_data_load(read, "empty"), std::nullopt);
    EXPECT_EQ(picker_data_load(read, "absent"), std::nullopt);

    // An index that could not be read gives an empty list, the same as an endpoint without
    // projects, so callers need no separate error path.
    const store::ProjectIndexRead failed =
        std::unexpected(store::ProjectIndexReadError{store::ProjectIndexReadError::Kind::Absent, 0, ""});
    EXPECT_TRUE(endpoint_projects(failed, "refs").empty());
}

}  // namespace
}  // namespace vyn::cli::endpoint_row_test
