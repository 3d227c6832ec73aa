/*
 * Answers net-status and brain-restart requests, replying even when the host or supervisor behind
 * them is absent. The encoded status frame is kept and reused while the status stays equal.
 * NetHost's own pairing calls refuse with a not-available error.
 */
#include "vyn/broker/broker_hosts.hpp"

#include "vyn/broker/broker_conn.hpp"
#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/wire/bring_up_records.hpp"

namespace vyn::broker {

namespace {

void net_status(BrokerHosts& hosts, const BrokerRequest& request) {
    auto host = hosts.net_host.get();
    NetStatusReply status = host ? host->status() : NetStatusReply{};
    if (!host) status.addr = nullptr;
    // No frame means the encoding failed; the reply then goes through the ordinary envelope path.
    if (auto frame = hosts.net_status_frames.frame_of(status))
        (void)request.conn->checkout_encoded(*frame);
    else
        send_envelope(*request.conn, envelope_of<kind::NetStatusReply>(status));
}

void brain_restart(const BrokerHosts& hosts, const BrokerRequest& request) {
    BrainRestarted answer;
    if (auto supervisor = hosts.brain_supervisor.get()) {
        supervisor->request_restart();
        // Set only when there was a supervisor to ask.
        answer.honored = true;
    }
    send_envelope(*request.conn, envelope_of<kind::BrainRestarted>(answer));
}

}  // namespace

// Compares the whole reply, so a change in any compared field forces a new encoding. Frame and
// reply are replaced only after encoding succeeds, so a failure leaves the old pair matching.
std::optional<std::string> NetStatusFrames::frame_of(const wire::NetStatusReply& reply) {
    std::lock_guard lock(mu_);
    if (last_ && *last_ == reply) return frame_;
    auto frame = encode_frame(envelope_of<kind::NetStatusReply>(reply));
    if (!frame) return std::nullopt;
    frame_ = std::move(*frame);
    last_ = reply;
    return frame_;
}

std::expected<PairMeetHandle, wire::PairJoinError> NetHost::pair_meet(std::string_view, bool) {
    return std::unexpected(wire::PairJoinError::other(not_available_message("pair-meet", "the pairing meet")));
}

std::expected<std::string, wire::PairJoinError> NetHost::pair_join(std::string_view, std::string_view,
                                                                   std::optional<proto::EndpointAddr>) {
    return std::unexpected(wire::PairJoinError::other(not_available_message("pair-join", "the pairing ceremony")));
}

// The handlers hold hosts by reference, so it must outlive their use by the server.
void hosts_register_handlers(BrokerServer& server, BrokerHosts& hosts) {
    register_replying<kind::NetStatus>(server, [&hosts](BrokerRequest& r) { net_status(hosts, r); });
    register_replying<kind::BrainRestart>(server, [&hosts](BrokerRequest& r) { brain_restart(hosts, r); });
}

}  // namespace vyn::broker
