// The endpoint listing's layout: the other nodes' sections (one row per id,
// the newest epoch winning), the section order and the totals around the
// tables, and the project labels that tell equal names apart.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vyn/cli/handlers/endpoint/list.hpp"
#include "vyn/cli/model/project_labels.hpp"

namespace vyn::cli::list_test {
namespace {

// Node ids are 64 characters long here; a heading shows the first eight, so different letters keep
// the sections distinguishable.
const std::string node_a(64, 'a');
const std::string node_b(64, 'b');
const std::string node_self(64, 'c');

// The type is fixed to "live_agent" and the epoch is always given, because the epoch decides which
// of several rows for one id is shown.
net::registry::RegistryEndpointRow reg(std::string id, const std::string& node, std::uint64_t epoch,
                                       std::optional<std::string> label = std::nullopt,
                                       net::registry::Status status = net::registry::Status::Active) {
    net::registry::RegistryEndpointRow row;
    row.endpoint_id = std::move(id);
    row.node = node;
    row.epoch = epoch;
    row.label = std::move(label);
    row.status = status;
    row.endpoint_type = "live_agent";
    return row;
}

std::vector<std::string> ids(const std::vector<EndpointListRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.id);
    return out;
}

TEST(GroupRemoteInstances, OneRowPerIdNewestEpochFirstLabelAndSortedSubnets) {
    auto older = reg("ep", node_a, 3, "   ");
    older.resources = "old";
    auto newer = reg("ep", node_a, 5, "Lab box");
    newer.resources = "new";
    // This row has the same id, node and epoch as newer but another description and label, so a
    // later equal row that replaced the first would show at once.
    auto tie = reg("ep", node_a, 5, "Other label");
    tie.resources = "tie";
    const std::vector<std::pair<std::string, net::registry::RegistryEndpointRow>> rows = {
        {"zeta", older},
        {"alpha", newer},
        {"zeta", tie},
        {"alpha", reg("b2", node_a, 1)},
        {"alpha", reg("mine", node_self, 9, "Me")},
    };
    const auto groups = group_remote_instances(node_self, rows);
    ASSERT_EQ(groups.size(), 1u);  // this node's own rows never make a section
    // The first non-blank label names the node; later ones do not change it.
    EXPECT_EQ(groups[0].heading, "Lab box (aaaaaaaa\u2026)");
    // The subnets are collected from every row of the node, even from rows that lose on epoch,
    // then sorted with duplicates removed: zeta, alpha, zeta becomes alpha, zeta.
    EXPECT_EQ(groups[0].subnets, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(ids(groups[0].rows), (std::vector<std::string>{"b2", "ep"}));
    // Epoch 5 beats 3; the equal epoch seen later does not replace it.
    EXPECT_EQ(groups[0].rows[1].description, "new");
}

TEST(GroupRemoteInstances, SectionsSortByHeadingAndHeadingsCarryNoControls) {
    const std::vector<std::pair<std::string, net::registry::RegistryEndpointRow>> rows = {
        {"lab", reg("x", node_a, 1, "zulu")},
        {"lab", reg("y", node_b, 1, "al\x1b[2Jpha")},
    };
    const auto groups = group_remote_instances(node_self, rows);
    ASSERT_EQ(groups.size(), 2u);
    // The first input row ends up in the second section, as the order follows the heading and not
    // the input or the node id.
    EXPECT_EQ(groups[1].heading, "zulu (aaaaaaaa\u2026)");
    EXPECT_EQ(groups[0].heading.find('\x1b'), std::string::npos) << groups[0].heading;
    // rfind with start 0 can match only at the very beginning, so this is a prefix test. The exact
    // replacement text is left open.
    EXPECT_EQ(groups[0].heading.rfind("al", 0), 0u);
}

EndpointListRow local(std::string id, EndpointRowStatus status, std::string state = "live_agent") {
    EndpointListRow row;
    row.id = std::move(id);
    row.state = std::move(state);
    row.description = "-";
    // Read from row.state and not from the parameter, which has been moved from by now.
    row.corrupt = row.state == "corrupt";
    row.status = status;
    return row;
}

TEST(RenderEndpointRoster, LocalSectionForms) {
    struct Case {
        std::string name;
        std::vector<EndpointListRow> rows;
        bool show_all;
        std::string body;  // what follows the heading lines
    };
    // An empty list and a list whose rows are all hidden must read differently: the first says
    // there are no perches, the second gives a total of 0 with the hidden count beside it.
    const std::vector<Case> cases = {
        {"none", {}, false, "  (no local perches)\n  Total: 0\n"},
        {"all hidden",
         {local("s1", status_suspended), local("s2", status_suspended)},
         false,
         "  Total: 0 (+2 suspended hidden)\n"},
        {"shown with show-all",
         {local("s1", status_suspended)},
         true,
         "  \u25a0 s1  -  live_agent  SUSPENDED\n  Total: 1\n"},
    };
    for (const auto& c : cases) {
        RosterView view;
        view.node_label = "box (12345678\u2026)";
        view.local = c.rows;
        // The third argument is show-all and the last one is painting. No subnets are set in this
        // view, so no line for them may appear.
        EXPECT_EQ(render_endpoint_roster(view, false, c.show_all, false),
                  "This node: box (12345678\u2026)\n" + c.body)
            << c.name;
    }
}

TEST(RenderEndpointRoster, NestedSectionAndNodeSections) {
    RosterView view;
    view.node_label = "this node";
    view.subnets = {"lab", "ops"};
    view.local = {local("ep1", status_online)};
    view.nested = {local("ep1-w1", status_suspended, "worker")};  // shown: the nested table is not filtered
    // A companion is known by name only, so it gets a fixed note in place of a status.
    view.companions = {"ep1-psyche"};
    // The group's only row is suspended and therefore hidden. Its section is still printed, so
    // that the user learns the node exists.
    NodeGroup hidden_only{"far (bbbbbbbb\u2026)", {"lab"}, {local("r1", status_suspended)}};
    view.groups = {hidden_only};
    // The first total counts the local table alone: ep1 makes 1, while the nested perch and the
    // companion printed after it are not added.
    EXPECT_EQ(render_endpoint_roster(view, false, false, false),
              "This node: this node\n"
              "  Joined subnets: lab, ops\n"
              "  \u25a0 ep1  -  live_agent  ONLINE\n"
              "  Total: 1\n"
              "  Your nested perches:\n"
              "  \u25a0 ep1-w1  -  worker  SUSPENDED\n"
              "    ep1-psyche  psyche companion (status not recorded)\n"
              "far (bbbbbbbb\u2026)\n"
              "  Shared subnets: lab\n"
              "  Total: 0 (+1 suspended hidden)\n");
    // Painted, every heading line keeps its own colour.
    const auto painted = render_endpoint_roster(view, false, false, true);
    // The reset code stands before the newline, so no colour runs on into the next line. This
    // node's heading and those of other nodes use different colours.
    EXPECT_NE(painted.find("\x1b[36mThis node: this node\x1b[0m\n"), std::string::npos);
    EXPECT_NE(painted.find("\x1b[38;5;208mfar (bbbbbbbb\u2026)\x1b[0m\n"), std::string::npos);
}

TEST(RenderEndpointRows, DetailColumnAndProjectLabelsToldApart) {
    auto a = local("a", status_online);
    // The choice holds id, path and name. This project and p2 are both named "app" and differ only
    // in the directory above, so that directory's name is added to each label: "app (one)" and
    // "app (two)".
    a.project = ProjectChoice{"p1", "/src/one/app", "app"};
    a.description = "first";
    auto b = local("bb", status_offline, "-");
    b.project = ProjectChoice{"p2", "/src/two/app", "app"};
    b.description = "second";
    auto c = local("c", status_online);
    // No other project is named "docs", so its label stays short even though the table has labels
    // that needed a parent.
    c.project = ProjectChoice{"p3", "/src/docs", "docs"};
    EXPECT_EQ(render_endpoint_rows(std::vector{a, b, c}, true, false),
              "  \u25a0 a   app (one)/  live_agent  ONLINE   first\n"
              "  \u25a2 bb  app (two)/  -           OFFLINE  second\n"
              "  \u25a0 c   docs/       live_agent  ONLINE   -\n");
    // The same project on two rows is one project: no parent is added.
    auto d = a;
    // Only the id changes, so a and d point at the same project p1. Equal names count as a clash
    // only between different projects.
    d.id = "d";
    const auto labels =
        picker_project_labels(std::vector<std::optional<ProjectChoice>>{a.project, d.project, {}});
    // The result has one entry per input, in the same order. A row without a project keeps an
    // empty place, so labels and rows can be matched by index.
    EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{"app", "app", std::nullopt}));
}

}  // namespace
}  // namespace vyn::cli::list_test
