#pragma once
// The daemon's start of the peer network host: its start configuration from
// the daemon's (with the test valves VYN_NET_BIND=loopback and
// VYN_NET_LOCAL_DISCOVERY=off), and the host as the broker sees it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vyn/broker/broker_hosts.hpp"
#include "vyn/daemon/net_start.hpp"
#include "vyn/net/host/net_host.hpp"

namespace vyn::broker {
class BrokerConn;
}

namespace vyn::daemon::nethost {

net::host::NetHostConfig net_host_config_of(const NetStartConfig& start);

// A broker connection as a seat writes to it; its identity is the connection id.
std::shared_ptr<net::host::SeatConn> seat_conn_of(std::shared_ptr<broker::BrokerConn> conn);

class BrokerNetHost final : public broker::NetHost {
  public:
    explicit BrokerNetHost(std::shared_ptr<net::host::NetHost> host) : host_(std::move(host)) {}
    wire::NetStatusReply status() const override;
    // The subscription of broker connection `conn_id` goes (it has ended).
    void stream_unsubscribe(std::uint64_t stream_id, std::uint64_t conn_id) override;
    std::expected<void, std::string> stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                 bool fin) override;
    void stream_retire(std::uint64_t stream_id) override;
    void presence_unsubscribe(std::uint64_t conn_id) override;
    std::uint64_t canary_age_ms() const override;
    std::uint64_t active_dial_tasks() const override;
    std::expected<broker::PairMeetHandle, wire::PairJoinError> pair_meet(std::string_view subnet,
                                                                        bool verbose) override;
    net::host::NetHost& host() const { return *host_; }

  private:
    std::shared_ptr<net::host::NetHost> host_;
};

// Starts the host; after a start, the firewall check runs on its own thread.
std::expected<std::shared_ptr<broker::NetHost>, std::string> daemon_net_bind(const NetStartConfig& start);

// Records what the firewall admits for inbound UDP on `port` and prints its
// warning, if any, as one block. Linux leaves the firewall unmanaged: the
// verdict is Unknown and nothing is printed.
void inbound_reachability_check(std::uint16_t port);

}  // namespace vyn::daemon::nethost
