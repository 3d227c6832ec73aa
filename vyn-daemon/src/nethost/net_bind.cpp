#include "vyn/daemon/nethost/net_bind.hpp"

#include "vyn/proto/tunables.hpp"

namespace vyn::daemon::nethost {

NetHostConfig net_host_config_of(const NetStartConfig& start) {
    const auto bind = proto::tunable_text("VYN_NET_BIND");
    const auto discovery = proto::tunable_text("VYN_NET_LOCAL_DISCOVERY");
    return NetHostConfig{
        .relay_choice = start.relay_disabled ? net::quic::RelayChoice::disabled() : net::quic::RelayChoice{},
        .secret_key = start.key,
        .seed_proof = SeedProofContext{start.seed_source, start.seed_proof_hooks},
        .bind_mode =
            bind && *bind == "loopback" ? net::quic::BindMode::loopback() : net::quic::BindMode::any(),
        .no_local_discovery = discovery && *discovery == "off",
    };
}

std::expected<std::shared_ptr<broker::NetHost>, std::string> daemon_net_bind(const NetStartConfig& start) {
    auto host = net_host_start(net_host_config_of(start));
    if (!host) return std::unexpected(host.error());
    return std::shared_ptr<broker::NetHost>(std::move(*host));
}

}  // namespace vyn::daemon::nethost
