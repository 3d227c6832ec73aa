#include "vyn/broker/pair_meet.hpp"

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::broker {

namespace {

constexpr std::string_view pair_meet_net_disabled = "net disabled: this broker was bound without a network host";

std::expected<void, std::string> broker_pair_meet(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::PairMeet>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(pair_meet_net_disabled));
    auto met = host->pair_meet(req->subnet, req->verbose);
    if (!met) {
        (void)request.reply<kind::PairJoined>(pair_join_failed(met.error()));
        return {};
    }
    // Drawn from the session counter: no session ever gets this id.
    const std::uint64_t id = broker.sessions.next_session_id.fetch_add(1);
    const std::string member_hex = met->member_hex;
    broker.pair_meets.insert(id, req->subnet, std::move(*met), std::chrono::steady_clock::now());
    (void)request.reply<kind::MetMember>(MetMember{id, member_hex});
    return {};
}

}  // namespace

bool pair_meet_is_live(std::chrono::steady_clock::time_point expiry, std::chrono::steady_clock::time_point now) {
    return expiry > now;
}

void PairMeetTable::insert(std::uint64_t id, std::string subnet, PairMeetHandle meet,
                           std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    std::erase_if(meets_, [now](const auto& row) { return !pair_meet_is_live(row.second.expiry, now); });
    meets_.insert_or_assign(id, PendingMeet{std::move(subnet), std::move(meet), now + pair_meet_lifetime});
}

std::optional<PendingMeet> PairMeetTable::live(std::uint64_t id, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = meets_.find(id);
    if (it == meets_.end()) return std::nullopt;
    if (!pair_meet_is_live(it->second.expiry, now)) {
        meets_.erase(it);
        return std::nullopt;
    }
    return it->second;
}

void PairMeetTable::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    meets_.erase(id);
}

std::size_t PairMeetTable::size() const {
    std::lock_guard lock(mu_);
    return meets_.size();
}

void pair_meet_register_handlers(BrokerServer& server, BrokerState& broker) {
    server.set_handler<kind::PairMeet>(
        [&broker](BrokerRequest& request) { return broker_pair_meet(broker, request); });
}

}  // namespace vyn::broker
