#pragma once
// The subnet registry: which endpoints exist on which nodes of one subnet, in
// what state, and under which label each node goes. One JSON form serves the
// registry files and the feed records peers send:
//
//   - `Instance` writes its keys in declaration order: "node", "status",
//     "epoch" and "bound" always, an optional only when present, a list only
//     when not empty, "harness_only" and "controlled" only when true. A reader
//     needs "node", "status" and "epoch"; "bound" reads as true when absent,
//     the other two flags as false.
//   - `SubnetRegistry` writes "by_id" and "node_labels" always (empty objects
//     too), their keys in byte order. `offline_since` lives in memory only: it
//     is never written nor read, and a copy of a registry copies it.
//   - Readers skip unknown keys at every level, refuse a key repeated inside
//     one record's object, and let a repeated endpoint id or node id keep its
//     later entry. Each record also reads from an array of its field values in
//     declaration order (writers never produce it).
//   - Readers check JSON types only: node ids, endpoint ids and subnet names
//     read here are a peer's text, so a caller that makes a path of one checks
//     it first.
//
// The codec tables are in registry_codec.hpp, for the .cpp files that embed
// these records in records of their own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/proto/record_error.hpp"

namespace vyn::net::registry {

// An instance's state; in JSON the bare word, capital initial included.
enum class Status : std::uint8_t { Active, Dormant, Suspended, Offline };

std::string_view status_word(Status status);  // "Active", "Dormant", "Suspended", "Offline"
constexpr bool instance_status_not_offline(Status status) {
    return status != Status::Offline;
}

// A node's display label and the epoch at which it was set.
struct NodeLabel {
    std::string label{};
    std::uint64_t epoch = 0;
    bool operator==(const NodeLabel&) const = default;
};

// One endpoint's entry on one node, as that node publishes it.
struct Instance {
    std::string node{};  // the node the endpoint lives on (its id)
    Status status = Status::Active;
    std::uint64_t epoch = 0;  // the publishing node's epoch; a greater one supersedes
    std::optional<std::string> resources{};
    std::optional<std::uint64_t> last_active_ms{};
    std::vector<std::string> shell_adapters{};
    std::optional<std::string> node_label{};
    std::optional<std::string> machine_id{};
    std::optional<std::string> endpoint_type{};
    bool bound = true;  // the endpoint's session is live
    std::optional<std::string> controller_node{};
    bool harness_only = false;
    std::optional<std::string> adapter{};
    std::vector<std::string> recent_projects{};
    bool controlled = false;
    bool operator==(const Instance&) const = default;
};

using InstanceList = std::vector<Instance>;
using ById = std::map<std::string, InstanceList, std::less<>>;
using NodeLabels = std::map<std::string, NodeLabel, std::less<>>;
// (endpoint id, node id) of another node's row → when it was first seen Offline.
using OfflineSince = std::map<std::pair<std::string, std::string>, std::uint64_t>;

// The registry of one subnet. Value semantics: a copy copies every map.
struct SubnetRegistry {
    ById by_id;
    NodeLabels node_labels;
    OfflineSince offline_since;  // in memory only; see registry_evict_aged_offline
    bool operator==(const SubnetRegistry&) const = default;
};

// Reading: one JSON document each, wholly or not at all.
std::expected<SubnetRegistry, proto::RecordError> subnet_registry_from_text(std::string_view text);
std::expected<Instance, proto::RecordError> instance_from_text(std::string_view text);
std::expected<NodeLabel, proto::RecordError> node_label_from_text(std::string_view text);

// Writing: a registry file is pretty-printed with two-space indentation;
// elsewhere each record is one compact line (no line feed).
std::string subnet_registry_file_text(const SubnetRegistry& registry);
std::string subnet_registry_compact(const SubnetRegistry& registry);
std::string instance_compact(const Instance& instance);
std::string node_label_compact(const NodeLabel& label);

// The parse the registry directory reader takes: a file that does not decode
// gives none, and is left out without a line.
std::optional<SubnetRegistry> subnet_registry_parse(std::string_view text);
// Every `<subnet>.json` of `dir` that decodes, by subnet name.
std::map<std::string, SubnetRegistry> registry_files_load(const std::filesystem::path& dir);

// (node id, label text) of every node label, in byte order of the node id:
// the node-to-label tables of listings.
std::vector<std::pair<std::string, std::string>> registry_node_label_pairs(const SubnetRegistry& registry);

// Removes, from every endpoint id's list, each instance that
// `test(endpoint_id, instance)` selects, keeping the order of the others; an
// id whose list it empties goes too. Gives the number of instances removed.
template <class Test>
std::size_t registry_remove_instances(SubnetRegistry& registry, Test&& test) {
    std::size_t removed = 0;
    for (auto it = registry.by_id.begin(); it != registry.by_id.end();) {
        InstanceList& list = it->second;
        const std::size_t before = list.size();
        const std::string_view id = it->first;
        std::erase_if(list, [&](const Instance& instance) { return test(id, instance); });
        removed += before - list.size();
        if (list.empty() && before != 0)
            it = registry.by_id.erase(it);
        else
            ++it;
    }
    return removed;
}

}  // namespace vyn::net::registry
