/*
 * Checks how an address typed by a user becomes one instance on one node. A qualifier is matched
 * against node ids and labels, selection picks from a list of rows, and resolution gathers that
 * list from one subnet or from several after dropping Offline rows and hidden ids. The answer is a
 * variant: found, ambiguous with the candidates, or not found. Rest targets and endpoint listings
 * apply the same rule that Offline rows do not count.
 */
#include "vyn/net/registry/registry_resolve.hpp"

#include <gtest/gtest.h>

#include "vyn/net/registry/registry_merge.hpp"

namespace vyn::net::registry::resolve_test {
namespace {

// Each id has 64 characters. node_b and node_c both start with "ab12" when case is ignored and
// differ from the fifth character on, which gives the tests ambiguous and unambiguous prefixes. In
// byte order node_c comes first because of its capital A.
const std::string local = "aaaaaaaa" + std::string(56, '0');
const std::string node_b = "ab12cdef" + std::string(56, '1');
const std::string node_c = "AB12ffff" + std::string(56, '2');

Instance row(const std::string& node, Status status, std::uint64_t epoch,
             std::optional<std::string> label = std::nullopt) {
    return Instance{.node = node, .status = status, .epoch = epoch, .node_label = std::move(label)};
}

// The helper takes the endpoint first because it is the one required part; the braces put the
// values back into the field order subnet, endpoint, node.
proto::QualifiedAddr addr(std::string endpoint, std::optional<std::string> subnet = std::nullopt,
                          std::optional<std::string> node = std::nullopt) {
    return {std::move(subnet), std::move(endpoint), std::move(node)};
}

auto nothing_hidden = [](std::string_view, std::string_view) { return false; };

TEST(RegistryNames, DisplayNamesAndQualifiers) {
    const std::string id = "0123456789abcdef";
    EXPECT_EQ(node_display_name(id, "Lab"), "Lab (01234567\u2026)");
    // The label is shown with its own spaces: trimming serves to tell whether it is blank, not to
    // change it.
    EXPECT_EQ(node_display_name(id, " Lab "), " Lab  (01234567\u2026)");
    // No label, an empty one, spaces with a tab, and the ideographic space U+3000 all count as
    // blank, so more than ASCII whitespace must be recognised.
    for (std::optional<std::string_view> blank :
         {std::optional<std::string_view>(), std::optional<std::string_view>(""),
          std::optional<std::string_view>("  \t"), std::optional<std::string_view>("\u3000")})
        EXPECT_EQ(node_display_name(id, blank), "01234567\u2026");
    // An id shorter than eight characters is used whole and still gets the ellipsis.
    EXPECT_EQ(node_display_name("abc", std::nullopt), "abc\u2026");
    // The cut counts characters, not bytes: these eight take 24 bytes in UTF-8, and cutting at
    // byte 8 would split the third one.
    EXPECT_EQ(node_display_name("一二三四五六七八九十", std::nullopt), "一二三四五六七八\u2026");

    struct Case {
        std::string_view node;
        std::optional<std::string_view> label;
        std::string_view qualifier;
        bool matches;
    };
    // An id matches by prefix and a label only as a whole, both without regard to case: "AB12"
    // fits "ab12cd", but "lap" does not fit "laptop". An empty qualifier matches nothing, though
    // it is a prefix of every id and even equals the empty label.
    const Case cases[] = {
        {"ab12cd", std::nullopt, "AB12", true}, {"AB12cd", std::nullopt, "ab12", true},
        {"ab12cd", std::nullopt, "", false},    {"ab", std::nullopt, "ab12", false},
        {"ff", "laptop", "Laptop", true},       {"ff", "laptop-2", "Laptop", false},
        {"ff", "laptop", "lap", false},         {"ff", "", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(node_matches_qualifier(c.node, c.label, c.qualifier), c.matches)
            << c.node << " " << c.qualifier;
    EXPECT_TRUE(instance_matches_qualifier(row(node_b, Status::Active, 1, "Desk"), "DESK"));
}

TEST(RegistryResolve, SelectPrefersTheLocalNodeOnlyWithoutAQualifier) {
    const std::vector<Instance> three{row(node_b, Status::Active, 1), row(local, Status::Active, 1),
                                      row(node_c, Status::Active, 1)};
    // Three nodes fit and no qualifier was given, so the local row wins although it stands second
    // in the list.
    auto found = instance_select(three, std::nullopt, local);
    ASSERT_TRUE(std::holds_alternative<InstanceFound>(found));
    EXPECT_EQ(std::get<InstanceFound>(found).instance.node, local);
    // Selection sees a bare list of rows, so it has no subnet to report.
    EXPECT_EQ(std::get<InstanceFound>(found).subnet, std::nullopt);

    // With the local node not among the rows there is nothing to prefer, and the candidates are
    // given as full ids in list order.
    EXPECT_EQ(instance_select(three, std::nullopt, "elsewhere"),
              InstanceResolution(InstanceAmbiguous{std::nullopt, {node_b, local, node_c}}));
    // With a qualifier the candidates are cut to eight characters, enough to show where two ids
    // with the same prefix part.
    EXPECT_EQ(instance_select(three, "ab12", local),
              InstanceResolution(InstanceAmbiguous{"ab12", {"ab12cdef", "AB12ffff"}}));
    // The qualifier finds this row by itself, even though the local node passed in is a different
    // one.
    EXPECT_EQ(instance_select(three, "aaaa", "elsewhere"),
              InstanceResolution(InstanceFound{three[1], std::nullopt}));
    EXPECT_EQ(instance_select(three, "zz", local), InstanceResolution(InstanceNotFound{}));
    EXPECT_EQ(instance_select(std::span<const Instance>(), std::nullopt, local),
              InstanceResolution(InstanceNotFound{}));
    // A single row needs no preference, so it is found whichever node is local.
    EXPECT_EQ(instance_select(std::span(three).first(1), std::nullopt, "elsewhere"),
              InstanceResolution(InstanceFound{three[0], std::nullopt}));
}

TEST(RegistryResolve, InOneSubnetLeavesOutOfflineRowsAndHiddenIds) {
    SubnetRegistry registry;
    registry_apply_instance(registry, "e", row(node_b, Status::Offline, 1));
    registry_apply_instance(registry, "e", row(node_c, Status::Dormant, 1));
    // node_b's row is Offline and is dropped before selection, so one row remains and the call is
    // not ambiguous.
    auto found = registry_resolve_in_subnet(registry, "lab", addr("e"), local, nothing_hidden);
    ASSERT_TRUE(std::holds_alternative<InstanceFound>(found));
    EXPECT_EQ(std::get<InstanceFound>(found).instance.node, node_c);
    EXPECT_EQ(std::get<InstanceFound>(found).subnet, "lab");

    auto hides_lab = [](std::string_view subnet, std::string_view id) {
        return subnet == "lab" && id == "e";
    };
    // A hidden id gives the same answer as a missing one below, so a caller cannot tell the two
    // apart.
    EXPECT_EQ(registry_resolve_in_subnet(registry, "lab", addr("e"), local, hides_lab),
              InstanceResolution(InstanceNotFound{}));
    EXPECT_EQ(registry_resolve_in_subnet(registry, "lab", addr("missing"), local, nothing_hidden),
              InstanceResolution(InstanceNotFound{}));
}

TEST(RegistryResolve, AcrossSubnetsEachNodeTakesItsNewestInstance) {
    std::map<std::string, SubnetRegistry> registries;
    registry_apply_instance(registries["beta"], "e", row(node_b, Status::Active, 5));
    registry_apply_instance(registries["alpha"], "e", row(node_b, Status::Active, 5));
    // Both subnets hold node_b at epoch 5. They are one node, so this is no ambiguity, and the tie
    // goes to "alpha", the first in map order although "beta" was filled first.
    auto tie = registry_resolve_endpoint(registries, addr("e"), local, nothing_hidden);
    ASSERT_TRUE(std::holds_alternative<InstanceFound>(tie));
    EXPECT_EQ(std::get<InstanceFound>(tie).subnet, "alpha");

    // Epoch 6 in "beta" now beats 5 in "alpha", and being Dormant does not count against it.
    registry_apply_instance(registries["beta"], "e", row(node_b, Status::Dormant, 6));
    auto newer = registry_resolve_endpoint(registries, addr("e"), local, nothing_hidden);
    ASSERT_TRUE(std::holds_alternative<InstanceFound>(newer));
    EXPECT_EQ(std::get<InstanceFound>(newer).subnet, "beta");
    EXPECT_EQ(std::get<InstanceFound>(newer).instance.epoch, 6u);

    // An Offline row with a greater epoch does not displace a live one.
    registry_apply_instance(registries["gamma"], "e", row(node_b, Status::Offline, 9));
    EXPECT_EQ(std::get<InstanceFound>(registry_resolve_endpoint(registries, addr("e"), local, nothing_hidden))
                  .subnet,
              "beta");
    // A hidden subnet is skipped as a whole.
    auto hides_beta = [](std::string_view subnet, std::string_view) { return subnet == "beta"; };
    // Without "beta" the best row left is epoch 5 in "alpha", so hiding also comes before the
    // choice of the newest.
    EXPECT_EQ(
        std::get<InstanceFound>(registry_resolve_endpoint(registries, addr("e"), local, hides_beta)).subnet,
        "alpha");

    // Candidates come in byte order of the node id.
    registry_apply_instance(registries["alpha"], "e", row(node_c, Status::Active, 1));
    EXPECT_EQ(registry_resolve_endpoint(registries, addr("e"), local, nothing_hidden),
              InstanceResolution(InstanceAmbiguous{std::nullopt, {node_c, node_b}}));
    // The fifth character settles it: "AB12C" fits ab12cdef but not AB12ffff. The newest-row rule
    // then still picks "beta" for node_b.
    auto qualified =
        registry_resolve_endpoint(registries, addr("e", std::nullopt, "AB12C"), local, nothing_hidden);
    ASSERT_TRUE(std::holds_alternative<InstanceFound>(qualified));
    EXPECT_EQ(std::get<InstanceFound>(qualified).instance.node, node_b);
    EXPECT_EQ(std::get<InstanceFound>(qualified).subnet, "beta");

    // A named subnet limits the search to its registry, where "AB12f" fits node_c.
    auto in_alpha = registry_resolve_endpoint(registries, addr("e", "alpha", "AB12f"), local, nothing_hidden);
    ASSERT_TRUE(std::holds_alternative<InstanceFound>(in_alpha));
    EXPECT_EQ(std::get<InstanceFound>(in_alpha).subnet, "alpha");
    // An unknown subnet gives not found and does not fall back to the others.
    EXPECT_EQ(registry_resolve_endpoint(registries, addr("e", "nope"), local, nothing_hidden),
              InstanceResolution(InstanceNotFound{}));
}

TEST(RegistryRest, WakeAndSuspendTargets) {
    using Pairs = std::vector<std::pair<std::string, Status>>;
    using K = RestTarget::Kind;
    struct Case {
        Pairs pairs;
        bool require_all;
        Status target;
        RestTarget expected;
    };
    // Offline pairs drop out first. With require_all, Already needs every remaining instance at
    // the target; without it, one is enough, and just those at the target are listed. Otherwise
    // the instances not yet at the target are the candidates: A Suspended and B Active, with
    // target Suspended, leaves B as Single, while A Active and B Dormant gives Several.
    const Case cases[] = {
        {{{"A", Status::Suspended}, {"B", Status::Active}}, true, Status::Suspended, {K::Single, {"B"}}},
        {{{"A", Status::Suspended}, {"B", Status::Suspended}},
         true,
         Status::Suspended,
         {K::Already, {"A", "B"}}},
        {{{"A", Status::Active}, {"B", Status::Dormant}, {"C", Status::Offline}},
         true,
         Status::Suspended,
         {K::Several, {"A", "B"}}},
        {{{"A", Status::Dormant}, {"B", Status::Active}}, false, Status::Active, {K::Already, {"B"}}},
        {{{"A", Status::Dormant}, {"B", Status::Suspended}}, false, Status::Active, {K::Several, {"A", "B"}}},
        {{{"A", Status::Offline}, {"B", Status::Dormant}}, false, Status::Active, {K::Single, {"B"}}},
        {{{"A", Status::Offline}}, false, Status::Active, {K::NoInstance, {}}},
        {{}, true, Status::Suspended, {K::NoInstance, {}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rest_target_select(c.pairs, c.require_all, c.target), c.expected);
}

TEST(RegistryListing, RowsSkipOfflineAndHiddenAndFallBackToTheNodeLabel) {
    SubnetRegistry registry;
    // This row fills most of the fields a listing copies and turns bound off, so a field lost on
    // the way shows in the comparison below.
    Instance full = row(node_b, Status::Dormant, 4, "Own");
    full.resources = "r";
    full.bound = false;
    full.adapter = "ad";
    full.recent_projects = {"p"};
    full.controlled = true;
    registry_apply_instance(registry, "z", full);
    registry_apply_instance(registry, "z", row(node_c, Status::Active, 1));
    registry_apply_instance(registry, "z", row(local, Status::Offline, 1));
    registry_apply_instance(registry, "a", row(local, Status::Active, 1));
    registry_apply_instance(registry, "hidden", row(local, Status::Active, 1));
    registry_apply_node_label(registry, node_c, "Desk", 1);
    registry_apply_node_label(registry, node_b, "Registry label", 1);

    auto rows = registry_endpoint_rows(registry, [](std::string_view id) { return id == "hidden"; });
    // Five rows went in; the local Offline row under "z" and the one under "hidden" are left out.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].endpoint_id, "a");
    // Neither the row nor the registry has a label for the local node, so the field stays unset
    // and no name is made up from the id.
    EXPECT_EQ(rows[0].label, std::nullopt);
    // The row's own label "Own" wins over "Registry label", which the registry holds for the same
    // node.
    EXPECT_EQ(rows[1], (RegistryEndpointRow{.endpoint_id = "z",
                                            .node = node_b,
                                            .status = Status::Dormant,
                                            .resources = "r",
                                            .label = "Own",
                                            .bound = false,
                                            .epoch = 4,
                                            .adapter = "ad",
                                            .recent_projects = {"p"},
                                            .controlled = true}));
    EXPECT_EQ(rows[2].node, node_c);
    // This row has no label of its own and takes the one the registry holds for its node.
    EXPECT_EQ(rows[2].label, "Desk");
}

}  // namespace
}  // namespace vyn::net::registry::resolve_test
