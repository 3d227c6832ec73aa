#pragma once
// Changing a subnet registry and reading it whole: merging instances and
// labels by epoch, admitting this node's own instances, ageing out the rows
// other nodes leave Offline, removing labels, and per-node liveness. Plain
// functions over registry values: reading and writing the files, and sending
// feed records, are the callers'.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/registry/registry_records.hpp"

namespace vyn::store {
struct VisibilityStore;
}

namespace vyn::net::registry {

// The result of a merge.
enum class ApplyOutcome : std::uint8_t {
    Inserted,  // nothing was recorded for that node; the record was added
    Replaced,  // the recorded epoch was strictly smaller; the new record took its place
    Stale,     // the recorded epoch was greater or equal; the new record was dropped
    Skipped,   // admission only: the endpoint is hidden in the subnet; nothing was recorded
};

std::string_view apply_outcome_word(ApplyOutcome outcome);  // "Inserted", ...

// Admission refused: other nodes already hold the endpoint id.
struct DuplicateEndpoint {
    std::string endpoint_id;
    std::vector<std::string> nodes;  // full node ids, in stored order
    // "endpoint id '{id}' already exists in this subnet on node(s): {a}, {b}"
    std::string text() const;
    bool operator==(const DuplicateEndpoint&) const = default;
};

// Node id → whether it holds an instance that is not Offline.
using NodeLiveness = std::map<std::string, bool, std::less<>>;

// The instances recorded for an endpoint id, in stored order (none when the
// registry does not hold it). Valid until the registry changes.
std::span<const Instance> registry_instances_of(const SubnetRegistry& registry, std::string_view endpoint_id);
// (endpoint id, instances) and (node id, label) in byte order of the key.
inline const ById& registry_by_id_iter(const SubnetRegistry& registry) {
    return registry.by_id;
}
inline const NodeLabels& registry_node_labels_iter(const SubnetRegistry& registry) {
    return registry.node_labels;
}

// Merges one instance under an endpoint id: a node's first instance is
// appended, a strictly greater epoch replaces the node's instance in its place,
// anything else is stale.
ApplyOutcome registry_apply_instance(SubnetRegistry& registry, std::string_view endpoint_id,
                                     Instance instance);
// A node's first label is inserted, a strictly greater epoch replaces label and
// epoch together, anything else (the same epoch with other text too) is stale.
ApplyOutcome registry_apply_node_label(SubnetRegistry& registry, std::string_view node_id, std::string label,
                                       std::uint64_t epoch);

// This node's instance for a subnet: Skipped when the visibility store hides
// the endpoint there (given the subnet's hide-new-endpoints setting);
// refused while any other node holds a row of the id, Offline rows included
// (the id stays with its holder until that row goes), except a node `gone`
// names (one this node knows said goodbye or is offline: it holds no name
// while it is away); merged otherwise.
std::expected<ApplyOutcome, DuplicateEndpoint> registry_admit_instance(
    SubnetRegistry& registry, const store::VisibilityStore& visibility, std::string_view subnet,
    bool hide_new_endpoints, std::string_view endpoint_id, Instance instance,
    const std::function<bool(std::string_view)>& gone = nullptr);

// Every node holding an instance, true when one of them is not Offline.
NodeLiveness registry_node_liveness(const SubnetRegistry& registry);
// The same over several registries: a node is live when it is live in any.
NodeLiveness registry_node_liveness(std::span<const SubnetRegistry> registries);

// The candidates, in their order, that some registry names and whose every
// instance is Offline: a node with no instance anywhere is not known to be down.
std::vector<std::string> offline_known_nodes(std::span<const std::string> candidates, const NodeLiveness& liveness);
std::vector<std::string> offline_known_nodes(std::span<const std::string> candidates,
                                             std::span<const SubnetRegistry> registries);

// Removes the rows of other nodes that have been Offline for longer than
// `max_age_ms`, counted from the first pass that saw each one Offline (kept in
// the registry's in-memory `offline_since`; a row that leaves Offline starts
// afresh). This node's rows always stay. Gives the number removed.
std::size_t registry_evict_aged_offline(SubnetRegistry& registry, std::uint64_t now_ms,
                                        std::uint64_t max_age_ms, std::string_view local_node);

// Removes the labels of the nodes `select(node_id)` picks; gives how many.
template <class Select>
std::size_t registry_remove_node_labels(SubnetRegistry& registry, Select&& select) {
    return std::erase_if(registry.node_labels,
                         [&](const auto& entry) { return select(std::string_view(entry.first)); });
}

}  // namespace vyn::net::registry
