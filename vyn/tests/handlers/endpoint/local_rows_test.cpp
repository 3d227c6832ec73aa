// The local pieces of the endpoint listing: a local endpoint's row and its
// status, the one entry per unlisted id that the evidence keeps, and the
// footer that counts a table's rows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vyn/cli/handlers/endpoint/local_rows.hpp"

namespace vyn::cli::local_rows_test {
namespace {

msg::LocalRosterRow roster(std::string id, std::string state, bool online, bool unbound = false) {
    return msg::LocalRosterRow{std::move(id), std::move(state), std::nullopt, false, online, unbound};
}

TEST(LocalEndpointRow, StatusFollowsTheSharedClassification) {
    store::InfoJson plain;
    store::InfoJson controllable;
    controllable.controllable = true;
    store::InfoJson driven;
    driven.driven_by = "";  // even an empty driver controls it
    store::InfoJson controlled;
    controlled.controlled = true;
    struct Case {
        msg::LocalRosterRow row;
        std::optional<store::InfoJson> info;
        EndpointRowStatus want;
    };
    const std::vector<Case> cases{
        {roster("a", "live_agent", true), plain, status_harness_only},
        {roster("a", "live_agent", true), std::nullopt, status_harness_only},
        {roster("a", "live_agent", true), controllable, status_online},
        {roster("a", "ready_agent", true), plain, status_online},
        {roster("a", "live_agent", true), driven, status_controlled},
        {roster("a", "ready_agent", true), controlled, status_controlled},
        {roster("a", "live_agent", true, true), driven, status_unbound},
        {roster("a", "live_agent", false), controlled, status_offline},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(local_endpoint_row(cases[i].row, cases[i].info, std::nullopt).status, cases[i].want)
            << "case " << i;
}

TEST(LocalEndpointRow, FillsDashesAndMarksCorruptRecords) {
    const ProjectChoice project{"p1", "/src/p1", "P1"};
    auto bare = local_endpoint_row(roster("a", "", true), std::nullopt, project);
    EXPECT_EQ(bare.state, "-");
    EXPECT_EQ(bare.description, "-");
    EXPECT_EQ(bare.project, project);
    EXPECT_FALSE(bare.corrupt);

    store::InfoJson info;
    info.resources = "builds the docs";
    EXPECT_EQ(local_endpoint_row(roster("a", "ready_agent", true), info, std::nullopt).description,
              "builds the docs");

    // The roster row of a directory whose record does not read is neither online nor unbound.
    auto corrupt = local_endpoint_row(roster("broken", "corrupt", false), std::nullopt, std::nullopt);
    EXPECT_TRUE(corrupt.corrupt);
    EXPECT_EQ(corrupt.state, "corrupt");
    EXPECT_EQ(corrupt.status, status_offline);
}

using wansend::ContactRelation;
using wansend::KnownPeerHint;

net::registry::Instance instance(std::string node, net::registry::Status status) {
    net::registry::Instance out;
    out.node = std::move(node);
    out.status = status;
    return out;
}

TEST(UnlistedEvidence, OneEntryPerIdByRelationRankKeepingAKnownNode) {
    const std::vector<KnownPeerHint> known{
        {"zed", "this node's own rules name them", std::nullopt, ContactRelation::AdmitsInbound},
        {"bob", "outbound traffic 5m ago", "n-traffic", ContactRelation::RecentTraffic},
        {"bob", "we knocked them; not answered yet", std::nullopt, ContactRelation::InvitedOutbound},
        {"zed", "inbound traffic 1h ago", "n-zed", ContactRelation::RecentTraffic},
        {"amy", "we knocked them; no answer has reached this node", "n-knock", ContactRelation::InvitedOutbound},
        {"amy", "outbound traffic just now", "n-other", ContactRelation::RecentTraffic},
    };
    const auto rows = unlisted_evidence({}, {}, store::VisibilityView{}, {}, known);
    const std::vector<RelationRow> want{
        // The better relation keeps its own node when it has one.
        {"amy", "we knocked them; no answer has reached this node", "n-knock", cli::ContactRelation::InvitedOutbound},
        // The invitation speaks; the node comes from the traffic.
        {"bob", "we knocked them; not answered yet", "n-traffic", cli::ContactRelation::InvitedOutbound},
        // A worse relation only lends its node.
        {"zed", "this node's own rules name them", "n-zed", cli::ContactRelation::AdmitsInbound},
    };
    EXPECT_EQ(rows, want);
}

TEST(UnlistedEvidence, DropsListedOwnAndHiddenIds) {
    net::registry::RosterSnapshot registries;
    registries["lab"].by_id["listed"] = {instance("n1", net::registry::Status::Active)};
    registries["lab"].by_id["gone"] = {instance("n1", net::registry::Status::Offline)};
    registries["lab"].by_id["veiled"] = {instance("n1", net::registry::Status::Dormant)};
    registries["other"].by_id["elsewhere"] = {instance("n2", net::registry::Status::Active)};
    store::VisibilityView view;
    view.store.overrides["veiled"]["lab"] = true;  // hidden in lab: not listed there, and not shown
    view.store.overrides["secret"]["lab"] = true;
    const std::vector<std::string> subnets{"lab"};
    const std::set<std::string, std::less<>> own{"mine"};
    std::vector<KnownPeerHint> known;
    for (const std::string id : {"listed", "gone", "veiled", "elsewhere", "mine", "secret"})
        known.push_back({id, "inbound traffic just now", "n9", ContactRelation::RecentTraffic});

    std::vector<std::string> ids;
    for (const auto& row : unlisted_evidence(registries, subnets, view, own, known))
        ids.push_back(row.endpoint);
    // An Offline instance does not list its id; a subnet this node is not in lists nothing.
    EXPECT_EQ(ids, (std::vector<std::string>{"elsewhere", "gone"}));
}

TEST(EndpointTotalLine, CountsHiddenRowsAndPaintsOnlyWithColour) {
    EXPECT_EQ(endpoint_total_line(0, 2, false), "  Total: 0 (+2 suspended hidden)\n");
    EXPECT_EQ(endpoint_total_line(3, 0, false), "  Total: 3\n");
    EXPECT_EQ(endpoint_total_line(3, 0, true), "\x1b[90m  Total: 3\x1b[0m\n");
}

}  // namespace
}  // namespace vyn::cli::local_rows_test
