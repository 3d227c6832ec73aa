#pragma once
// Reading registries to name nodes and pick instances: node display names and
// qualifier matching, the one instance an address means (in one subnet or in
// all of them), the node a wake or a suspend applies to, and the rows of a
// subnet's endpoint listing. Plain functions over registry values.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/endpoint_id.hpp"

namespace vyn::net::registry {

// "Lab (01234567…)" for a label that is not blank (shown as given, spaces
// and all), else "01234567…"; the ellipsis is always there.
std::string node_display_name(std::string_view node_id, std::optional<std::string_view> label);
// A qualifier names a node by a prefix of its id or by its whole label, both
// compared ignoring ASCII case; an empty qualifier names none.
bool node_matches_qualifier(std::string_view node_id, std::optional<std::string_view> label,
                            std::string_view qualifier);
bool instance_matches_qualifier(const Instance& instance, std::string_view qualifier);

struct InstanceFound {
    Instance instance;
    std::optional<std::string> subnet{};  // set by the resolvers
    bool operator==(const InstanceFound&) const = default;
};
struct InstanceAmbiguous {
    std::optional<std::string> qualifier{};  // the node qualifier used, if any
    // Full node ids without a qualifier; short ids of the matching nodes with one.
    std::vector<std::string> nodes{};
    // Every node listed is known offline: none of them is a choice that works now.
    bool offline = false;
    bool operator==(const InstanceAmbiguous&) const = default;
};
struct InstanceNotFound {
    bool operator==(const InstanceNotFound&) const = default;
};
using InstanceResolution = std::variant<InstanceFound, InstanceAmbiguous, InstanceNotFound>;

// Picks from the instances of one endpoint, in the given order. Without a
// qualifier this node's instance wins, else a single candidate; with one, the
// single matching candidate (this node is not preferred then).
InstanceResolution instance_select(std::span<const Instance> candidates,
                                   std::optional<std::string_view> qualifier, std::string_view local_node);
InstanceResolution instance_select(std::span<const Instance* const> candidates,
                                   std::optional<std::string_view> qualifier, std::string_view local_node);

// The address in one subnet's registry, its Offline rows left out;
// `hidden(subnet, endpoint_id)` is the caller's visibility test.
template <class Hidden>
InstanceResolution registry_resolve_in_subnet(const SubnetRegistry& registry, std::string_view subnet,
                                              const proto::QualifiedAddr& addr, std::string_view local_node,
                                              Hidden&& hidden) {
    if (hidden(subnet, std::string_view(addr.endpoint))) return InstanceNotFound{};
    std::vector<const Instance*> candidates;
    if (auto it = registry.by_id.find(addr.endpoint); it != registry.by_id.end())
        for (const Instance& instance : it->second)
            if (instance_status_not_offline(instance.status)) candidates.push_back(&instance);
    InstanceResolution out =
        instance_select(std::span<const Instance* const>(candidates),
                        addr.node ? std::optional<std::string_view>(*addr.node) : std::nullopt, local_node);
    if (auto* found = std::get_if<InstanceFound>(&out)) found->subnet = std::string(subnet);
    return out;
}

// The address across registries by subnet name. With a subnet qualifier, that
// subnet alone; without one, each node's newest instance over the subnets
// (an equal epoch keeps the subnet whose name sorts first), in byte order of
// the node id, picked among as instance_select does.
template <class Compare, class Alloc, class Hidden>
InstanceResolution registry_resolve_endpoint(
    const std::map<std::string, SubnetRegistry, Compare, Alloc>& registries, const proto::QualifiedAddr& addr,
    std::string_view local_node, Hidden&& hidden) {
    if (addr.subnet) {
        auto it = registries.find(*addr.subnet);
        if (it == registries.end()) return InstanceNotFound{};
        return registry_resolve_in_subnet(it->second, *addr.subnet, addr, local_node, hidden);
    }
    struct Held {
        const Instance* instance;
        const std::string* subnet;
    };
    std::map<std::string_view, Held> best;
    for (const auto& [subnet, registry] : registries) {
        if (hidden(std::string_view(subnet), std::string_view(addr.endpoint))) continue;
        auto it = registry.by_id.find(addr.endpoint);
        if (it == registry.by_id.end()) continue;
        for (const Instance& instance : it->second) {
            if (!instance_status_not_offline(instance.status)) continue;
            auto [slot, fresh] = best.try_emplace(instance.node, Held{&instance, &subnet});
            if (!fresh && slot->second.instance->epoch < instance.epoch)
                slot->second = Held{&instance, &subnet};
        }
    }
    std::vector<const Instance*> candidates;
    candidates.reserve(best.size());
    for (const auto& [node, held] : best)
        candidates.push_back(held.instance);
    InstanceResolution out =
        instance_select(std::span<const Instance* const>(candidates),
                        addr.node ? std::optional<std::string_view>(*addr.node) : std::nullopt, local_node);
    if (auto* found = std::get_if<InstanceFound>(&out))
        for (const auto& [node, held] : best)
            if (node == found->instance.node) {
                found->subnet = *held.subnet;
                break;
            }
    return out;
}

// Where a wake or a suspend applies, when the endpoint is not on this node.
struct RestTarget {
    enum class Kind : std::uint8_t {
        NoInstance,  // no instance that is not Offline
        Already,     // `nodes` are already in the target status
        Single,      // the one node in `nodes` where the change applies
        Several,     // the nodes where it would apply
    };
    Kind kind = Kind::NoInstance;
    std::vector<std::string> nodes{};
    bool operator==(const RestTarget&) const = default;
};

// Over (node id, status) pairs, Offline ones left out. Done when every live
// pair is in `target` (require_all, a suspend) or any is (a wake).
RestTarget rest_target_select(std::span<const std::pair<std::string, Status>> pairs, bool require_all,
                              Status target);

// One row of a subnet's endpoint listing: one instance of one endpoint id.
struct RegistryEndpointRow {
    std::string endpoint_id{};
    std::string node{};
    Status status = Status::Active;
    std::optional<std::string> resources{};
    // The instance's own node label, else the registry's label of its node.
    std::optional<std::string> label{};
    bool bound = true;
    std::optional<std::string> controller_node{};
    bool harness_only = false;
    std::optional<std::string> endpoint_type{};
    std::uint64_t epoch = 0;
    std::optional<std::string> adapter{};
    std::vector<std::string> recent_projects{};
    bool controlled = false;
    bool operator==(const RegistryEndpointRow&) const = default;
};

// The row of one instance, its label given.
RegistryEndpointRow registry_endpoint_row(std::string_view endpoint_id, const Instance& instance,
                                          std::optional<std::string> label);

// Rows of every endpoint id that `hidden(endpoint_id)` lets through, in byte
// order of the id, each id's instances that are not Offline in stored order.
template <class Hidden>
std::vector<RegistryEndpointRow> registry_endpoint_rows(const SubnetRegistry& registry, Hidden&& hidden) {
    std::vector<RegistryEndpointRow> rows;
    for (const auto& [id, list] : registry.by_id) {
        if (hidden(std::string_view(id))) continue;
        for (const Instance& instance : list) {
            if (!instance_status_not_offline(instance.status)) continue;
            std::optional<std::string> label = instance.node_label;
            if (!label)
                if (auto it = registry.node_labels.find(instance.node); it != registry.node_labels.end())
                    label = it->second.label;
            rows.push_back(registry_endpoint_row(id, instance, std::move(label)));
        }
    }
    return rows;
}

}  // namespace vyn::net::registry
