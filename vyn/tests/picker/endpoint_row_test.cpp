// The row status every endpoint view classifies by, remote rows built from
// the registry, and the project lookup of the listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/cli/picker/endpoint_row.hpp"
#include "vyn/net/registry/registry_resolve.hpp"

namespace vyn::cli::endpoint_row_test {
namespace {

EndpointRow online_row(std::string state) {
    EndpointRow row;
    row.id = "a";
    row.liveness = EndpointLiveness::Online;
    row.state = std::move(state);
    return row;
}

TEST(EndpointRowStatus, FirstMatchingRuleWins) {
    struct Case {
        const char* what;
        EndpointRow row;
        EndpointRowStatus want;
    };
    auto with = [](EndpointRow row, auto change) {
        change(row);
        return row;
    };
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

TEST(EndpointRowFromRegistry, CopiesTheInstanceFields) {
    auto reg = registry_row(net::registry::Status::Active);
    reg.adapter = "claude";
    reg.resources = "docs";
    reg.recent_projects = {"p1", "p2"};
    reg.harness_only = true;
    reg.controlled = true;
    const EndpointRow row = endpoint_row_from_registry(reg, "Lab (bbbbbbbb…)", "Ctl (cccccccc…)");
    EXPECT_EQ(row.id, "ep");
    EXPECT_EQ(row.node_sort_key, "");
    EXPECT_EQ(row.node_label, "Lab (bbbbbbbb…)");
    EXPECT_EQ(row.node_id, reg.node);
    EXPECT_EQ(row.adapter, "claude");
    EXPECT_EQ(row.project_ids, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_TRUE(row.projects.empty());
    EXPECT_EQ(row.resources, "docs");
    EXPECT_EQ(row.state, "live_agent");
    EXPECT_TRUE(row.subnets.empty());
    EXPECT_EQ(row.controller, "Ctl (cccccccc…)");
    EXPECT_FALSE(row.is_local);
    EXPECT_TRUE(row.controlled);
    EXPECT_EQ(row.controllable, false);
    EXPECT_EQ(endpoint_row_status(row), status_controlled);
    // Without the harness-only mark nothing is said about controllability.
    reg.harness_only = false;
    const EndpointRow plain = endpoint_row_from_registry(reg, "x", std::nullopt);
    EXPECT_EQ(plain.state, "");
    EXPECT_EQ(plain.controllable, std::nullopt);
    EXPECT_EQ(plain.adapter, "claude");
    reg.adapter.reset();
    EXPECT_EQ(endpoint_row_from_registry(reg, "x", std::nullopt).adapter, "");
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
    index.endpoints["refs"] = entry("ignored", std::nullopt,
                                    {store::ProjectRefEntry{"p1", "/w/one", "One", std::nullopt},
                                     store::ProjectRefEntry{"p2", "", "Two", "context-recency"}});
    index.endpoints["bare"] = entry("p3", std::nullopt, {});
    index.endpoints["shown"] = entry("p4", "Four", {});
    index.endpoints["empty"] = entry(std::nullopt, std::nullopt, {});
    const store::ProjectIndexRead read = index;

    EXPECT_EQ(endpoint_projects(read, "refs"),
              (std::vector<ProjectChoice>{{"p1", "/w/one", "One"}, {"p2", "", "Two"}}));
    EXPECT_EQ(picker_data_load(read, "refs"), (ProjectChoice{"p1", "/w/one", "One"}));
    EXPECT_EQ(picker_data_load(read, "bare"), (ProjectChoice{"p3", "", "p3"}));
    EXPECT_EQ(picker_data_load(read, "shown"), (ProjectChoice{"p4", "", "Four"}));
    EXPECT_EQ(picker_data_load(read, "empty"), std::nullopt);
    EXPECT_EQ(picker_data_load(read, "absent"), std::nullopt);

    const store::ProjectIndexRead failed =
        std::unexpected(store::ProjectIndexReadError{store::ProjectIndexReadError::Kind::Absent, 0, ""});
    EXPECT_TRUE(endpoint_projects(failed, "refs").empty());
}

}  // namespace
}  // namespace vyn::cli::endpoint_row_test
