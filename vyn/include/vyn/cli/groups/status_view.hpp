// The `--json` view records of `vyn node status` and `vyn subnet status` (and
// the bare `vyn subnet`). The handlers fill them and print them with
// `print_json_view`; the field tables (which absent value prints null, which
// leaves no key) are in groups/status_view.cpp. Free JSON members (the peer
// health record, the inbound verdict, an address) are held as documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyn/cli/core/json_view.hpp"
#include "vyn/cli/groups/endpoint_view.hpp"

namespace vyn::cli {

struct DaemonSubnetJson {
    std::string name;
    std::uint64_t nodes = 0;
    std::uint64_t endpoints = 0;
};

struct DaemonStatusJson {
    bool running = false;
    std::optional<std::string> pid;                  // null; the daemon's pid as text
    std::optional<bool> net_up;                      // null
    std::optional<std::uint64_t> pump_heartbeat_ms;  // null
    std::optional<std::string> managed_by;           // null
    std::optional<bool> managed_active;              // null
    std::vector<DaemonSubnetJson> subnets;
    std::vector<JsonDoc> local_endpoints;     // each the document of a LocalPerchJson
    std::optional<std::string> broker_image;  // the rest: left out when absent
    std::optional<bool> broker_stale;
    std::optional<std::string> coordinator_image;
    std::optional<bool> coordinator_stale;
    std::optional<std::uint64_t> stall_evict_count;
    std::optional<std::uint64_t> stall_evict_last_ms;
    std::optional<JsonDoc> project_index;
    std::optional<JsonDoc> peer_health;
    std::optional<std::string> peer_health_verdict;
    std::optional<JsonDoc> self_addr;
    std::optional<std::string> home_relay;
    std::optional<std::string> node_id_hex;
    // {"node": hex, "path": "direct"|"relayed"} per connected peer node, and
    // what the relay is doing; both only while the network is up.
    std::optional<JsonDoc> peer_paths;
    std::optional<std::string> relay_state;
};

struct NodeRowJson {
    std::string node;
    std::optional<std::string> label;  // null
    std::uint64_t active = 0;
    std::uint64_t total = 0;
    bool online = false;
    std::optional<std::string> path;  // "direct" or "relayed" while connected; left out otherwise
    std::optional<bool> refused;      // true: it refused this node at the proofs; left out otherwise
    std::optional<bool> dialling;     // true: not connected, and being dialled with no answer yet; left out otherwise
};

struct SubnetRowJson {
    std::string name;
    std::uint64_t node_count = 0;
    std::uint64_t endpoint_count = 0;
    std::vector<NodeRowJson> nodes;            // filled only with --nodes
    std::optional<std::string> declared_mode;  // the rest: left out when absent
    std::optional<std::string> captured_mode;
    std::optional<std::string> pending_declared_mode;
    std::optional<std::uint64_t> pending_seen_ms;
};

struct SubnetStatusJson {
    bool daemon_running = false;
    std::vector<SubnetRowJson> subnets;
    std::optional<JsonDoc> peer_health;  // left out when absent
    std::optional<std::string> peer_health_verdict;
    JsonDoc inbound;  // always present
};

// groups/status_view.cpp
JsonDoc json_view_document(const DaemonStatusJson&);
JsonDoc json_view_document(const SubnetStatusJson&);
int print_json_view(const DaemonStatusJson&);
int print_json_view(const SubnetStatusJson&);

}  // namespace vyn::cli
