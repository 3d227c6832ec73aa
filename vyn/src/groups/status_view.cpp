// Field tables of the node and subnet status view records: `always` where an
// absent value prints null, `omitted` where it leaves no key.
#include "vyn/cli/groups/status_view.hpp"

#include "vyn/cli/core/json_view_record.hpp"

namespace vyn::proto {

template <>
struct Codec<cli::DaemonSubnetJson> {
    using R = cli::DaemonSubnetJson;
    static constexpr auto fields = std::tuple{
        codec::field("name", &R::name),
        codec::field("nodes", &R::nodes, codec::always),
        codec::field("endpoints", &R::endpoints, codec::always),
    };
};

template <>
struct Codec<cli::DaemonStatusJson> {
    using R = cli::DaemonStatusJson;
    static constexpr auto fields = std::tuple{
        codec::field("running", &R::running, codec::always),
        codec::field("pid", &R::pid, codec::always),
        codec::field("net_up", &R::net_up, codec::always),
        codec::field("pump_heartbeat_ms", &R::pump_heartbeat_ms, codec::always),
        codec::field("managed_by", &R::managed_by, codec::always),
        codec::field("managed_active", &R::managed_active, codec::always),
        codec::field("subnets", &R::subnets, codec::always),
        codec::field("local_endpoints", &R::local_endpoints, codec::always),
        codec::field("broker_image", &R::broker_image, codec::omitted),
        codec::field("broker_stale", &R::broker_stale, codec::omitted),
        codec::field("coordinator_image", &R::coordinator_image, codec::omitted),
        codec::field("coordinator_stale", &R::coordinator_stale, codec::omitted),
        codec::field("stall_evict_count", &R::stall_evict_count, codec::omitted),
        codec::field("stall_evict_last_ms", &R::stall_evict_last_ms, codec::omitted),
        codec::field("project_index", &R::project_index, codec::omitted),
        codec::field("peer_health", &R::peer_health, codec::omitted),
        codec::field("peer_health_verdict", &R::peer_health_verdict, codec::omitted),
        codec::field("self_addr", &R::self_addr, codec::omitted),
        codec::field("home_relay", &R::home_relay, codec::omitted),
        codec::field("node_id_hex", &R::node_id_hex, codec::omitted),
        codec::field("peer_paths", &R::peer_paths, codec::omitted),
        codec::field("relay_state", &R::relay_state, codec::omitted),
    };
};

template <>
struct Codec<cli::NodeRowJson> {
    using R = cli::NodeRowJson;
    static constexpr auto fields = std::tuple{
        codec::field("node", &R::node),
        codec::field("label", &R::label, codec::always),
        codec::field("active", &R::active, codec::always),
        codec::field("total", &R::total, codec::always),
        codec::field("online", &R::online, codec::always),
        codec::field("path", &R::path, codec::omitted),
        codec::field("refused", &R::refused, codec::omitted),
        codec::field("dialling", &R::dialling, codec::omitted),
    };
};

template <>
struct Codec<cli::SubnetRowJson> {
    using R = cli::SubnetRowJson;
    static constexpr auto fields = std::tuple{
        codec::field("name", &R::name),
        codec::field("node_count", &R::node_count, codec::always),
        codec::field("endpoint_count", &R::endpoint_count, codec::always),
        codec::field("nodes", &R::nodes, codec::always),
        codec::field("declared_mode", &R::declared_mode, codec::omitted),
        codec::field("captured_mode", &R::captured_mode, codec::omitted),
        codec::field("pending_declared_mode", &R::pending_declared_mode, codec::omitted),
        codec::field("pending_seen_ms", &R::pending_seen_ms, codec::omitted),
    };
};

template <>
struct Codec<cli::SubnetStatusJson> {
    using R = cli::SubnetStatusJson;
    static constexpr auto fields = std::tuple{
        codec::field("daemon_running", &R::daemon_running, codec::always),
        codec::field("subnets", &R::subnets, codec::always),
        codec::field("peer_health", &R::peer_health, codec::omitted),
        codec::field("peer_health_verdict", &R::peer_health_verdict, codec::omitted),
        codec::field("inbound", &R::inbound, codec::always),
    };
};

}  // namespace vyn::proto

namespace vyn::cli {

VYN_CLI_JSON_VIEW(DaemonStatusJson)
VYN_CLI_JSON_VIEW(SubnetStatusJson)

}  // namespace vyn::cli
