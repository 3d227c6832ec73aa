#pragma once
// The daemon's start of the peer network host: its start configuration from
// the daemon's, with the test valves VYN_NET_BIND=loopback and
// VYN_NET_LOCAL_DISCOVERY=off.

#include <expected>
#include <memory>
#include <string>

#include "vyn/broker/broker_hosts.hpp"
#include "vyn/daemon/net_start.hpp"
#include "vyn/daemon/nethost/net_host.hpp"

namespace vyn::daemon::nethost {

NetHostConfig net_host_config_of(const NetStartConfig& start);
std::expected<std::shared_ptr<broker::NetHost>, std::string> daemon_net_bind(const NetStartConfig& start);

}  // namespace vyn::daemon::nethost
