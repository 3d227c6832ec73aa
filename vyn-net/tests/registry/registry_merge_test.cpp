/*
 * Checks how instance rows and node labels enter a subnet's registry and how they leave it. Rows
 * are keyed by endpoint id and node, and a strictly greater epoch is what lets a new row or label
 * replace the one held. Admission puts visibility and id-conflict checks in front of that same
 * merge. Rows then leave through ageing, removal by predicate or a roster tombstone, and an id
 * goes once its last row does. Ageing depends on repeated sweeps, because offline_since holds the
 * time at which a sweep first saw a row Offline.
 */
#include "vyn/net/registry/registry_merge.hpp"

#include <gtest/gtest.h>

#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::net::registry::merge_test {
namespace {

const std::string local(64, 'a');
const std::string other(64, 'b');
const std::string third(64, 'c');

// Empty resources leave the optional field unset instead of storing an empty string, so rows built
// without the argument compare equal to rows that have no resources.
Instance row(const std::string& node, Status status, std::uint64_t epoch, std::string resources = {}) {
    Instance out{.node = node, .status = status, .epoch = epoch};
    if (!resources.empty()) out.resources = std::move(resources);
    return out;
}

TEST(RegistryApply, MergesByEpochPerNodeKeepingPositions) {
    SubnetRegistry registry;
    // Epoch 0 is enough for a first row: with nothing held for the node there is no epoch to beat.
    EXPECT_EQ(registry_apply_instance(registry, "e", row(other, Status::Active, 0, "first")),
              ApplyOutcome::Inserted);
    EXPECT_EQ(registry_apply_instance(registry, "e", row(third, Status::Active, 5)), ApplyOutcome::Inserted);
    // The whole registry is copied so that a Stale outcome can be shown to change nothing, not
    // even the status or resources of the row it lost to.
    const SubnetRegistry before = registry;
    // An equal epoch loses even though the content differs: 0 is not greater than 0.
    EXPECT_EQ(registry_apply_instance(registry, "e", row(other, Status::Dormant, 0, "same epoch")),
              ApplyOutcome::Stale);
    EXPECT_EQ(registry, before);
    EXPECT_EQ(registry_apply_instance(registry, "e", row(third, Status::Dormant, 4)), ApplyOutcome::Stale);
    EXPECT_EQ(registry, before);
    // Epoch 1 beats 0 and the row is replaced as a whole, so status and resources both come from
    // the new one.
    EXPECT_EQ(registry_apply_instance(registry, "e", row(other, Status::Suspended, 1, "newer")),
              ApplyOutcome::Replaced);
    auto list = registry_instances_of(registry, "e");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], row(other, Status::Suspended, 1, "newer"));  // replaced in its place
    EXPECT_EQ(list[1].node, third);
    EXPECT_TRUE(registry_instances_of(registry, "missing").empty());
    // Looking up an unknown id must not create an entry for it, or a plain read would add empty
    // ids to the registry.
    EXPECT_FALSE(registry.by_id.contains("missing"));
}

TEST(RegistryApply, NodeLabelsMergeByStrictlyGreaterEpoch) {
    SubnetRegistry registry;
    EXPECT_EQ(registry_apply_node_label(registry, other, "Lab", 0), ApplyOutcome::Inserted);
    // The first label at a given epoch stays: "Other" at epoch 0 does not displace "Lab" at epoch
    // 0.
    EXPECT_EQ(registry_apply_node_label(registry, other, "Other", 0), ApplyOutcome::Stale);
    EXPECT_EQ(registry.node_labels[other], (NodeLabel{"Lab", 0}));
    EXPECT_EQ(registry_apply_node_label(registry, other, "New", 3), ApplyOutcome::Replaced);
    // The comparison is with the epoch held now, 3, so epoch 2 is refused although it is greater
    // than the first label's 0.
    EXPECT_EQ(registry_apply_node_label(registry, other, "Old", 2), ApplyOutcome::Stale);
    EXPECT_EQ(registry.node_labels[other], (NodeLabel{"New", 3}));
}

TEST(RegistryAdmit, AnyRowOfAnotherNodeHoldsTheIdAndHiddenEndpointsAreSkipped) {
    SubnetRegistry registry;
    // The holder is Offline on purpose: when no gone predicate is passed, status does not free an
    // id for another node.
    registry_apply_instance(registry, "alpha", row(other, Status::Offline, 9));
    const SubnetRegistry before = registry;
    const store::VisibilityStore visible;

    auto refused =
        registry_admit_instance(registry, visible, "lab", false, "alpha", row(local, Status::Active, 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "endpoint id 'alpha' already exists in this subnet on node(s): " + other);
    // A refused admission leaves the registry as it was, with no local row beside the holder's.
    EXPECT_EQ(registry, before);

    registry_apply_instance(registry, "alpha", row(third, Status::Active, 1));
    // With two holders the error lists both nodes, joined by a comma, in the order of their rows.
    EXPECT_EQ(registry_admit_instance(registry, visible, "lab", false, "alpha", row(local, Status::Active, 1))
                  .error()
                  .text(),
              "endpoint id 'alpha' already exists in this subnet on node(s): " + other + ", " + third);

    store::VisibilityStore hiding;
    hiding.overrides["alpha"]["lab"] = true;
    // Two other nodes still hold "alpha", yet the outcome is Skipped and not an error, so
    // visibility is settled before the conflict check.
    EXPECT_EQ(registry_admit_instance(registry, hiding, "lab", false, "alpha", row(local, Status::Active, 1)),
              ApplyOutcome::Skipped);
    // The subnet's hide-new-endpoints setting hides an endpoint with no override.
    EXPECT_EQ(registry_admit_instance(registry, visible, "lab", true, "beta", row(local, Status::Active, 1)),
              ApplyOutcome::Skipped);
    // A skipped endpoint leaves no trace, not even an empty list under its id.
    EXPECT_FALSE(registry.by_id.contains("beta"));

    EXPECT_EQ(registry_admit_instance(registry, visible, "lab", false, "beta", row(local, Status::Active, 1)),
              ApplyOutcome::Inserted);
    // The local node's own row is no conflict. It goes through the usual epoch merge, so epoch 1
    // over 1 is Stale and epoch 2 below replaces it.
    EXPECT_EQ(
        registry_admit_instance(registry, visible, "lab", false, "beta", row(local, Status::Dormant, 1)),
        ApplyOutcome::Stale);
    EXPECT_EQ(
        registry_admit_instance(registry, visible, "lab", false, "beta", row(local, Status::Dormant, 2)),
        ApplyOutcome::Replaced);
}

// A node this one knows is gone (a goodbye, or offline) holds no id while it
// is away, whatever its rows say; any other holder still does, and the gone
// node's rows stay as they were.
TEST(RegistryAdmit, ANodeKnownGoneHoldsNoId) {
    SubnetRegistry registry;
    registry_apply_instance(registry, "alpha", row(other, Status::Active, 9));
    const store::VisibilityStore visible;
    const auto gone = [](std::string_view node) { return node == other; };
    // The holder's row is Active at epoch 9, and the predicate overrides both: the local row
    // enters at epoch 1 because epochs are compared within one node.
    EXPECT_EQ(registry_admit_instance(registry, visible, "lab", false, "alpha", row(local, Status::Active, 1), gone),
              ApplyOutcome::Inserted);
    // Admission adds the local row beside the gone node's and does not remove the old one.
    EXPECT_EQ(registry_instances_of(registry, "alpha").size(), 2u);

    registry_apply_instance(registry, "beta", row(other, Status::Offline, 9));
    registry_apply_instance(registry, "beta", row(third, Status::Active, 1));
    // Of the two holders only third still counts, so the admission fails and the error below
    // leaves the gone node out.
    auto refused =
        registry_admit_instance(registry, visible, "lab", false, "beta", row(local, Status::Active, 1), gone);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "endpoint id 'beta' already exists in this subnet on node(s): " + third);
}

TEST(RegistryEvict, OfflineRowsOfOtherNodesAgeFromTheirFirstSighting) {
    constexpr std::uint64_t max_age = 600'000;
    SubnetRegistry registry;
    registry_apply_instance(registry, "gone", row(other, Status::Offline, 1));
    registry_apply_instance(registry, "gone", row(third, Status::Active, 1));
    registry_apply_instance(registry, "mine", row(local, Status::Offline, 1));
    registry_apply_instance(registry, "flaky", row(other, Status::Offline, 1));
    registry_apply_instance(registry, "last", row(third, Status::Offline, 1));

    // The first sweep stamps the Offline rows with 1'000 and can evict none, since a row just
    // stamped has age 0.
    EXPECT_EQ(registry_evict_aged_offline(registry, 1'000, max_age, local), 0u);
    // The three stamps are for other under "gone" and "flaky" and for third under "last"; third's
    // row under "gone" is Active and gets none.
    EXPECT_EQ(registry.offline_since.size(), 3u);  // the local row is not tracked
    // "flaky" comes back, then goes Offline again later: its clock restarts.
    registry_apply_instance(registry, "flaky", row(other, Status::Dormant, 2));
    // This sweep runs while "flaky" is Dormant, between its two Offline spells.
    EXPECT_EQ(registry_evict_aged_offline(registry, 300'000, max_age, local), 0u);
    registry_apply_instance(registry, "flaky", row(other, Status::Offline, 3));
    // "flaky" is Offline again and takes 400'000 as its new start, while "gone" and "last" keep
    // 1'000.
    EXPECT_EQ(registry_evict_aged_offline(registry, 400'000, max_age, local), 0u);

    // The clocks are compared on their own, to show that copying a registry carries them along; a
    // copy without them would start every age again.
    const SubnetRegistry copy = registry;
    EXPECT_EQ(copy.offline_since, registry.offline_since);

    // 601'000 - 1'000 is exactly 600'000, and eviction needs an age above the maximum.
    EXPECT_EQ(registry_evict_aged_offline(registry, 601'000, max_age, local),
              0u);  // age equal to the max stays
    // One millisecond more gives 600'001, which takes other's row under "gone" and third's under
    // "last". "flaky" is only 201'001 old.
    EXPECT_EQ(registry_evict_aged_offline(registry, 601'001, max_age, local), 2u);
    EXPECT_EQ(registry_instances_of(registry, "gone").size(), 1u);
    EXPECT_EQ(registry_instances_of(registry, "gone")[0].node, third);
    EXPECT_FALSE(registry.by_id.contains("last"));  // its last instance went, and the id with it
    EXPECT_TRUE(registry.by_id.contains("flaky"));
    EXPECT_TRUE(registry.by_id.contains("mine"));
    // 1'000'001 - 400'000 is 600'001, so the restarted clock of "flaky" has now run out too.
    EXPECT_EQ(registry_evict_aged_offline(registry, 1'000'001, max_age, local), 1u);
    EXPECT_FALSE(registry.by_id.contains("flaky"));
    // However late the sweep, the local node's Offline row under "mine" stays, because ageing
    // applies to other nodes.
    EXPECT_EQ(registry_evict_aged_offline(registry, 100'000'000, max_age, local), 0u);
    EXPECT_TRUE(registry.by_id.contains("mine"));
    // Evicted rows take their stamps with them, so the map does not grow with ids that are gone.
    EXPECT_TRUE(registry.offline_since.empty());
}

TEST(RegistryEvict, ATimeInTheFutureCountsAsNoAge) {
    SubnetRegistry registry;
    registry_apply_instance(registry, "e", row(other, Status::Offline, 1));
    // The stamp is set by hand to lie ahead of the first sweep, as after a clock that was moved
    // back.
    registry.offline_since[{"e", other}] = 10'000;
    // Taking 10'000 from 5'000 in unsigned arithmetic would wrap to a huge age and evict at once.
    // It counts as 0 instead, which is not above the maximum of 0.
    EXPECT_EQ(registry_evict_aged_offline(registry, 5'000, 0, local), 0u);
    // Once the clock passes the stamp the age is 1, which is above 0, and the row goes.
    EXPECT_EQ(registry_evict_aged_offline(registry, 10'001, 0, local), 1u);
}

TEST(RegistryMaintenance, OfflineKnownNodesAreThoseEveryRegistryHoldsOffline) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    std::vector<SubnetRegistry> registries(2);
    registry_apply_instance(registries[0], "x", row(a, Status::Offline, 1));
    registry_apply_instance(registries[1], "y", row(a, Status::Dormant, 1));
    registry_apply_instance(registries[0], "x", row(b, Status::Offline, 1));
    registry_apply_instance(registries[1], "z", row(b, Status::Offline, 1));
    const std::vector<std::string> candidates{c, b, a};
    // Node a is Offline in one registry but Dormant in the other, and c has no row at all, so
    // neither qualifies. Being unknown is not the same as being offline.
    EXPECT_EQ(offline_known_nodes(candidates, registries), std::vector<std::string>{b});
    // Order is the candidates' own.
    registry_apply_instance(registries[1], "y", row(a, Status::Offline, 2));
    // With a now Offline in both registries it joins the result, after b as in the candidate list
    // and not in sorted order.
    EXPECT_EQ(offline_known_nodes(candidates, registries), (std::vector<std::string>{b, a}));
    // With no registries no node is known, so the result is empty and not the full candidate list.
    EXPECT_EQ(offline_known_nodes(candidates, std::span<const SubnetRegistry>{}), std::vector<std::string>{});
}

TEST(RegistryMaintenance, LivenessAndRemovalsByNode) {
    SubnetRegistry registry;
    registry_apply_instance(registry, "a", row(other, Status::Offline, 1));
    registry_apply_instance(registry, "a", row(third, Status::Offline, 1));
    registry_apply_instance(registry, "b", row(third, Status::Suspended, 1));
    registry_apply_instance(registry, "b", row(local, Status::Offline, 1));
    registry_apply_instance(registry, "c", row(other, Status::Active, 1));
    // One row that is not Offline makes a node live: third is Offline under "a" but Suspended
    // under "b", so it counts as true. A node with Offline rows alone is still listed, as false.
    EXPECT_EQ(registry_node_liveness(registry), (NodeLiveness{{local, false}, {other, true}, {third, true}}));

    registry_apply_node_label(registry, other, "Other", 1);
    registry_apply_node_label(registry, third, "Third", 1);
    auto is_other = [&](std::string_view, const Instance& instance) { return instance.node == other; };
    // The two rows are under "a" and "c"; removing the second empties "c", which is why that id is
    // gone below.
    EXPECT_EQ(registry_remove_instances(registry, is_other), 2u);
    // Labels are a separate step: the count of 1 shows that removing the node's rows had left its
    // label in place.
    EXPECT_EQ(registry_remove_node_labels(registry, [&](std::string_view node) { return node == other; }),
              1u);
    EXPECT_FALSE(registry.by_id.contains("c"));
    ASSERT_EQ(registry_instances_of(registry, "a").size(), 1u);
    EXPECT_EQ(registry_instances_of(registry, "b")[0].node, third);  // order of the rest kept
    EXPECT_EQ(registry_instances_of(registry, "b")[1].node, local);
    EXPECT_EQ(registry.node_labels.size(), 1u);
    // A second pass finds nothing, so repeating the removal does no harm.
    EXPECT_EQ(registry_remove_instances(registry, is_other), 0u);
}

// A node tombstoned in one subnet goes from that subnet's registry, its label
// with it, and stays in a subnet where it is still a member.
TEST(RegistryDropTombstoned, RetiresTheRevokedNodeInItsSubnetOnly) {
    RosterSnapshot snapshot;
    // Both subnets get the same rows and label, so any difference afterwards comes from the
    // tombstone alone.
    for (const char* subnet : {"lab", "home"}) {
        auto& registry = snapshot[subnet];
        (void)registry_apply_instance(registry, "e", row(other, Status::Active, 1));
        (void)registry_apply_instance(registry, "e", row(third, Status::Active, 1));
        (void)registry_apply_instance(registry, "only-other", row(other, Status::Dormant, 1));
        (void)registry_apply_node_label(registry, other, "other-host", 1);
    }
    store::RosterStore roster;
    EXPECT_EQ(roster_snapshot_drop_tombstoned(snapshot, roster), 0u);
    roster.tombstones.push_back({other, "lab", "1"});
    // The count covers rows and labels together: one row under "e", one under "only-other" and one
    // label.
    EXPECT_EQ(roster_snapshot_drop_tombstoned(snapshot, roster), 3u);
    const auto& lab = snapshot["lab"];
    ASSERT_EQ(registry_instances_of(lab, "e").size(), 1u);
    EXPECT_EQ(registry_instances_of(lab, "e")[0].node, third);
    EXPECT_FALSE(lab.by_id.contains("only-other"));
    EXPECT_FALSE(lab.node_labels.contains(other));
    EXPECT_EQ(registry_instances_of(snapshot["home"], "e").size(), 2u);
    EXPECT_TRUE(snapshot["home"].node_labels.contains(other));
}

}  // namespace
}  // namespace vyn::net::registry::merge_test
