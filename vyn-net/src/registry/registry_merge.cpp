/*
 * Merges incoming instances and node labels into a subnet's registry and works out which nodes are
 * still live. Incoming rows pass an epoch comparison that keeps one row per node under an endpoint
 * id, so an update that arrives late or twice cannot undo newer state. Admission puts a visibility
 * check and a search for other holders in front of that same write. Liveness is folded from rows
 * to nodes and then across registries, while eviction keeps its clock in the registry's
 * offline_since from one pass to the next.
 */
#include "vyn/net/registry/registry_merge.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vyn/store/visibility.hpp"

namespace vyn::net::registry {

std::string_view apply_outcome_word(ApplyOutcome outcome) {
    switch (outcome) {
        case ApplyOutcome::Inserted:
            return "Inserted";
        case ApplyOutcome::Replaced:
            return "Replaced";
        case ApplyOutcome::Stale:
            return "Stale";
        case ApplyOutcome::Skipped:
            return "Skipped";
    }
    return "";
}

std::string DuplicateEndpoint::text() const {
    std::string out = "endpoint id '" + endpoint_id + "' already exists in this subnet on node(s): ";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i != 0) out += ", ";
        out += nodes[i];
    }
    return out;
}

// An unknown id gives an empty span, so callers can loop without a check. The span views the list
// inside the registry, so adding a row to that list can invalidate it.
std::span<const Instance> registry_instances_of(const SubnetRegistry& registry,
                                                std::string_view endpoint_id) {
    auto it = registry.by_id.find(endpoint_id);
    if (it == registry.by_id.end()) return {};
    return it->second;
}

// Only a strictly higher epoch wins: with epoch 5 held for a node, an incoming 4 or 5 is Stale and
// a 6 is Replaced. The row is swapped whole, not merged field by field.
ApplyOutcome registry_apply_instance(SubnetRegistry& registry, std::string_view endpoint_id,
                                     Instance instance) {
    auto it = registry.by_id.find(endpoint_id);
    if (it == registry.by_id.end())
        it = registry.by_id.emplace(std::string(endpoint_id), InstanceList{}).first;
    InstanceList& list = it->second;
    for (Instance& held : list) {
        if (held.node != instance.node) continue;
        if (instance.epoch > held.epoch) {
            held = std::move(instance);
            return ApplyOutcome::Replaced;
        }
        return ApplyOutcome::Stale;
    }
    list.push_back(std::move(instance));
    return ApplyOutcome::Inserted;
}

// Labels follow the same epoch rule as instances, so replaying an update changes nothing.
ApplyOutcome registry_apply_node_label(SubnetRegistry& registry, std::string_view node_id, std::string label,
                                       std::uint64_t epoch) {
    auto it = registry.node_labels.find(node_id);
    if (it == registry.node_labels.end()) {
        registry.node_labels.emplace(std::string(node_id), NodeLabel{std::move(label), epoch});
        return ApplyOutcome::Inserted;
    }
    if (it->second.epoch < epoch) {
        it->second = NodeLabel{std::move(label), epoch};
        return ApplyOutcome::Replaced;
    }
    return ApplyOutcome::Stale;
}

// Visibility is checked first, so a hidden endpoint yields Skipped even when another node holds
// its id. The search for holders runs before the write, and a refusal leaves the registry as it
// was. Rows of nodes that `gone` reports do not count as holders but stay in the list; with an
// empty `gone`, rows of all other nodes count.
std::expected<ApplyOutcome, DuplicateEndpoint> registry_admit_instance(
    SubnetRegistry& registry, const store::VisibilityStore& visibility, std::string_view subnet,
    bool hide_new_endpoints, std::string_view endpoint_id, Instance instance,
    const std::function<bool(std::string_view)>& gone) {
    if (store::visibility_is_hidden(visibility, endpoint_id, subnet, hide_new_endpoints))
        return ApplyOutcome::Skipped;
    std::vector<std::string> others;
    for (const Instance& held : registry_instances_of(registry, endpoint_id))
        if (held.node != instance.node && !(gone && gone(held.node))) others.push_back(held.node);
    if (!others.empty())
        return std::unexpected(DuplicateEndpoint{std::string(endpoint_id), std::move(others)});
    return registry_apply_instance(registry, endpoint_id, std::move(instance));
}

NodeLiveness registry_node_liveness(const SubnetRegistry& registry) {
    NodeLiveness out;
    for (const auto& [id, list] : registry.by_id)
        for (const Instance& instance : list) {
            auto it = out.find(instance.node);
            // Starting at false records a node whose rows are all offline, which is different from
            // a node that has no rows.
            if (it == out.end()) it = out.emplace(instance.node, false).first;
            if (instance_status_not_offline(instance.status)) it->second = true;
        }
    return out;
}

NodeLiveness registry_node_liveness(std::span<const SubnetRegistry> registries) {
    NodeLiveness out;
    for (const SubnetRegistry& registry : registries)
        for (const auto& [node, live] : registry_node_liveness(registry)) {
            // One live registry is enough: false from one subnet and true from another gives true
            // in either order.
            auto [slot, fresh] = out.try_emplace(node, live);
            if (!fresh) slot->second = slot->second || live;
        }
    return out;
}

// A candidate absent from `liveness` is left out, since nothing is known of it. Nodes mapped to
// false come back in candidate order.
std::vector<std::string> offline_known_nodes(std::span<const std::string> candidates, const NodeLiveness& liveness) {
    std::vector<std::string> out;
    for (const std::string& node : candidates)
        if (auto it = liveness.find(node); it != liveness.end() && !it->second) out.push_back(node);
    return out;
}

std::vector<std::string> offline_known_nodes(std::span<const std::string> candidates,
                                             std::span<const SubnetRegistry> registries) {
    return offline_known_nodes(candidates, registry_node_liveness(registries));
}

// Age runs from the pass that first saw the row offline, so a row new to this pass has age 0 and
// stays. With `since` 4000 and a maximum of 6000, the row stays at 10000 and goes at 10001.
std::size_t registry_evict_aged_offline(SubnetRegistry& registry, std::uint64_t now_ms,
                                        std::uint64_t max_age_ms, std::string_view local_node) {
    OfflineSince previous = std::move(registry.offline_since);
    // Rebuilding the map from the current rows drops entries whose row came back or vanished, so a
    // later offline spell starts counting afresh.
    OfflineSince tracked;
    std::vector<OfflineSince::key_type> aged;
    for (const auto& [id, list] : registry.by_id)
        for (const Instance& instance : list) {
            if (instance.node == local_node || instance.status != Status::Offline) continue;
            OfflineSince::key_type key{id, instance.node};
            auto seen = previous.find(key);
            const std::uint64_t since = seen == previous.end() ? now_ms : seen->second;
            // A time in the future counts as age 0.
            const std::uint64_t age = now_ms > since ? now_ms - since : 0;
            if (age > max_age_ms)
                aged.push_back(std::move(key));
            else
                tracked.insert_or_assign(std::move(key), since);
        }
    registry.offline_since = std::move(tracked);
    if (aged.empty()) return 0;
    // The binary search in the predicate below needs the keys in order.
    std::sort(aged.begin(), aged.end());
    return registry_remove_instances(registry, [&](std::string_view id, const Instance& instance) {
        return std::binary_search(aged.begin(), aged.end(), OfflineSince::key_type{id, instance.node});
    });
}

}  // namespace vyn::net::registry
