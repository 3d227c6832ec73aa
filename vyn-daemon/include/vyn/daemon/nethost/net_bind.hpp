#pragma once
// The daemon's start of the peer network host: its start configuration from
// the daemon's (with the test valves VYN_NET_BIND=loopback and
// VYN_NET_LOCAL_DISCOVERY=off), and the host as the broker sees it.

#include <cstdint>
#include <expected>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "vyn/broker/broker_hosts.hpp"
#include "vyn/daemon/net_start.hpp"
#include "vyn/net/host/net_host.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::broker {
class BrokerConn;
}

namespace vyn::daemon::nethost {

net::host::NetHostConfig net_host_config_of(const NetStartConfig& start);

// Where the home's records say the peer `id` is: the address last recorded
// for it (unless suspect), then its roster entries' addresses; a record that
// names another node is left out. What a silent dial asks (may block).
std::vector<net::quic::EndpointAddr> stored_peer_addrs(const std::filesystem::path& home,
                                                       const proto::NodePublicKey& id);

// Whether this node's row in every subnet of `subnets` carries `live`.
bool own_rows_carry(const store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                    const store::RosterAddress& live);

// The roster's peers to dial as the daemon starts: each node that is a live
// member of a subnet this node (`own_hex`) is a live member of, once, in the
// roster's order; never this node, nor a node in a subnet that revoked it.
// None when this node's row in any subnet of `subnets` is missing or does not
// carry `live`, the address it now listens on: a node that moved leaves its
// dials to the peer pump, which re-authors those rows and asks for an
// advertisement first (a dial now would have its exchange write the rows,
// and the pump would see nothing to re-author or advertise).
std::vector<std::string> roster_peers_to_dial(const store::RosterStore& roster, const store::SubnetStore& subnets,
                                              std::string_view own_hex, const store::RosterAddress& live);

// Submits a dial to each of those peers at the address the home's records name
// for it (the one last recorded, else its roster entry's), so that the first
// send after a start finds the connection made or being made. A peer with no
// address is left to the peer pump, which looks for it.
void dial_roster_peers(net::host::NetHost& host, const std::filesystem::path& home);

// A broker connection as a seat writes to it; its identity is the connection id.
std::shared_ptr<net::host::SeatConn> seat_conn_of(std::shared_ptr<broker::BrokerConn> conn);

class BrokerNetHost final : public broker::NetHost {
  public:
    explicit BrokerNetHost(std::shared_ptr<net::host::NetHost> host) : host_(std::move(host)) {}
    wire::NetStatusReply status() const override;
    void stream_release(std::uint64_t stream_id, std::uint64_t conn_id) override;
    std::expected<void, std::string> stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                 bool fin) override;
    bool stream_retire(std::uint64_t stream_id, bool terminal) override;
    void presence_release(std::uint64_t conn_id) override;
    std::uint64_t canary_age_ms() const override;
    std::uint64_t active_dial_tasks() const override;
    void leave() override;
    std::vector<wire::NetStreamInfo> streams_list() const override;
    wire::NetStreamsReply streams_wait(std::uint64_t after, std::chrono::milliseconds wait) const override;
    std::expected<broker::NetConnRow, std::string> dial(const proto::EndpointAddr& addr) override;
    std::expected<broker::NetConnRow, std::string> dial_reusing(const proto::EndpointAddr& addr) override;
    std::expected<broker::NetConnRow, std::string> dial_by(const proto::EndpointAddr& addr, bool reuse,
                                                           std::optional<std::chrono::milliseconds> within) override;
    void dial_submit(const proto::EndpointAddr& addr, std::string node_hex) override;
    void dial_submit_joining(const proto::EndpointAddr& addr, std::string node_hex) override;
    std::expected<broker::NetConnRow, std::string> dial_loopback() override;
    std::optional<std::string> conn_lookup(std::uint64_t conn_id) const override;
    proto::Json conn_remote_addr(std::uint64_t conn_id) const override;
    std::optional<std::uint64_t> memo_get(broker::NetMemo memo, wire::Minter minter,
                                          std::uint64_t op_id) const override;
    void memo_put(broker::NetMemo memo, wire::Minter minter, std::uint64_t op_id, std::uint64_t id) override;
    std::expected<std::uint64_t, std::string> stream_open(std::uint64_t conn_id, bool conn_bound) override;
    std::expected<OpenedSent, std::string> stream_open_send(std::uint64_t conn_id, std::string_view bytes) override;
    broker::NetOpener stream_opener(std::uint64_t stream_id) const override;
    std::optional<bool> stream_end_acknowledged(std::uint64_t stream_id) const override;
    std::expected<void, std::string> stream_subscribe(std::uint64_t stream_id,
                                                      std::shared_ptr<broker::BrokerConn> conn,
                                                      std::uint64_t from_seq) override;
    bool stream_unsubscribe(std::uint64_t stream_id, std::shared_ptr<broker::BrokerConn> conn) override;
    std::expected<void, std::string> presence_subscribe(std::shared_ptr<broker::BrokerConn> conn,
                                                        std::uint64_t from_seq) override;
    std::expected<broker::PairMeetHandle, wire::PairJoinError> pair_meet(std::string_view subnet,
                                                                        bool verbose) override;
    std::expected<std::string, wire::PairJoinError> pair_join(std::string_view subnet, std::string_view code,
                                                              std::optional<proto::EndpointAddr> responder) override;
    net::host::NetHost& host() const { return *host_; }

  private:
    std::shared_ptr<net::host::NetHost> host_;
};

// Starts the host; after a start, the inbound UDP rule check runs on its own
// thread (web::spawn_udp_rule_check: Unknown here, where the firewall is not
// managed, and nothing is printed).
std::expected<std::shared_ptr<broker::NetHost>, std::string> daemon_net_bind(const NetStartConfig& start);

}  // namespace vyn::daemon::nethost
