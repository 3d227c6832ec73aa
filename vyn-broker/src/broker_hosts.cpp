#include "vyn/broker/broker_hosts.hpp"

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/wire/bring_up_records.hpp"

namespace vyn::broker {

namespace {

constexpr std::string_view net_disabled_long = "net disabled: this broker was bound without a network host";

// A pairing request: the net-less text while no host is attached; the
// ceremonies themselves are not hosted by this broker yet.
template <RequestKind K>
void register_needs_net(BrokerServer& server, BrokerHosts& hosts, std::string_view without_host) {
    server.set_handler<K>(
        [&hosts, without = std::string(without_host)](BrokerRequest&) -> std::expected<void, std::string> {
            if (!hosts.net_host.get()) return std::unexpected(without);
            return std::unexpected(not_available_message(K::word, "the peer network relay"));
        });
}

void net_status(const BrokerHosts& hosts, const BrokerRequest& request) {
    auto host = hosts.net_host.get();
    NetStatusReply status = host ? host->status() : NetStatusReply{};
    if (!host) status.addr = nullptr;
    send_envelope(*request.conn, envelope_of<kind::NetStatusReply>(status));
}

void brain_restart(const BrokerHosts& hosts, const BrokerRequest& request) {
    BrainRestarted answer;
    if (auto supervisor = hosts.brain_supervisor.get()) {
        supervisor->request_restart();
        answer.honored = true;
    }
    send_envelope(*request.conn, envelope_of<kind::BrainRestarted>(answer));
}

}  // namespace

std::expected<PairMeetHandle, wire::PairJoinError> NetHost::pair_meet(std::string_view, bool) {
    return std::unexpected(wire::PairJoinError::other(not_available_message("pair-meet", "the pairing meet")));
}

void hosts_register_handlers(BrokerServer& server, BrokerHosts& hosts) {
    register_replying<kind::NetStatus>(server, [&hosts](BrokerRequest& r) { net_status(hosts, r); });
    register_needs_net<kind::PairJoin>(server, hosts, net_disabled_long);
    register_needs_net<kind::PairCodeSubmit>(server, hosts, net_disabled_long);
    register_replying<kind::BrainRestart>(server, [&hosts](BrokerRequest& r) { brain_restart(hosts, r); });
}

}  // namespace vyn::broker
