/*
 * Serves three pairing requests through the network host and keeps met members in a mutex-guarded
 * table while their code is awaited. A meet request stores its handle under a fresh id and replies
 * with that id; a code submission looks the id up, joins at the stored address and drops the row
 * unless the code was wrong. A join request does the whole pairing in one step, without the table.
 * An error returned by a handler means the request could not be served, while a failed pairing
 * goes out as a reply and the handler returns success.
 */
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
    // Copied out first because the handle is moved into the table on the next line, while the
    // reply still needs the hex.
    const std::string member_hex = met->member_hex;
    // The row is stored before the reply goes out, so a client that submits its code at once finds
    // the meet.
    broker.pair_meets.insert(id, req->subnet, std::move(*met), std::chrono::steady_clock::now());
    (void)request.reply<kind::MetMember>(MetMember{id, member_hex});
    return {};
}

// A code attempt's outcome as its "pair-joined" reply.
void pair_join_answer(BrokerRequest& request, const std::expected<std::string, wire::PairJoinError>& joined) {
    if (joined) {
        PairJoinReply ok;
        ok.ok = true;
        ok.detail = *joined;
        (void)request.reply<kind::PairJoined>(ok);
        return;
    }
    (void)request.reply<kind::PairJoined>(pair_join_failed(joined.error()));
}

// Joins directly with a subnet and a code. The responder's address is optional: when absent the
// host gets nullopt, but one that is present and malformed fails the request instead of being
// ignored.
std::expected<void, std::string> broker_pair_join(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::PairJoin>(request);
    if (!req) return std::unexpected(req.error());
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(pair_meet_net_disabled));
    std::optional<proto::EndpointAddr> responder;
    if (req->responder_addr) {
        auto addr = proto::endpoint_addr_from_json(*req->responder_addr);
        if (!addr) return std::unexpected("bad pair-join responder_addr: " + addr.error().text());
        responder = std::move(*addr);
    }
    pair_join_answer(request, host->pair_join(req->subnet, req->code, std::move(responder)));
    return {};
}

std::expected<void, std::string> broker_pair_code_submit(BrokerState& broker, BrokerRequest& request) {
    auto req = decode_request<kind::PairCodeSubmit>(request);
    if (!req) return std::unexpected(req.error());
    // Returns a copy, so the table's lock is not held during the network join, and the row may
    // expire meanwhile without affecting this attempt.
    auto meet = broker.pair_meets.live(req->session_id, std::chrono::steady_clock::now());
    if (!meet) {
        PairJoinReply expired;
        expired.failure_class = std::string(wire::pair_join_class_word(wire::PairJoinError::Kind::Other));
        expired.detail = std::string(pair_meet_expired_text);
        (void)request.reply<kind::PairJoined>(expired);
        return {};
    }
    auto host = broker.hosts.net_host.get();
    if (!host) return std::unexpected(std::string(pair_meet_net_disabled));
    std::optional<proto::EndpointAddr> responder;
    // A stored address that does not parse leaves `responder` empty. That becomes a join failure
    // below, rather than a join without an address.
    if (auto addr = proto::endpoint_addr_parse(meet->meet.responder_addr)) responder = std::move(*addr);
    auto joined = responder ? host->pair_join(meet->subnet, req->code, std::move(responder))
                            : std::expected<std::string, wire::PairJoinError>(std::unexpected(
                                  wire::PairJoinError::other("the met member's address does not read")));
    // A wrong code keeps the meet, so the code can be typed again within its window.
    if (joined || !pairing_failure_is_wrong_code(joined.error())) broker.pair_meets.remove(req->session_id);
    pair_join_answer(request, joined);
    return {};
}

}  // namespace

// Strict comparison: a meet whose expiry equals `now` is already over.
bool pair_meet_is_live(std::chrono::steady_clock::time_point expiry, std::chrono::steady_clock::time_point now) {
    return expiry > now;
}

// Expired rows are swept on each insert, so abandoned meets go without a timer. The new row's
// lifetime starts at the caller's `now`, and an id already present is overwritten.
void PairMeetTable::insert(std::uint64_t id, std::string subnet, PairMeetHandle meet,
                           std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    std::erase_if(meets_, [now](const auto& row) { return !pair_meet_is_live(row.second.expiry, now); });
    meets_.insert_or_assign(id, PendingMeet{std::move(subnet), std::move(meet), now + pair_meet_lifetime});
}

// Returns a copy of the row, or nullopt when it is unknown or expired. An expired row is erased on
// the way, and a successful lookup does not extend its lifetime.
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

// Removing an id that is already gone does nothing, so a row swept during the join needs no
// special case.
void PairMeetTable::remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    meets_.erase(id);
}

// Counts rows held, which can include expired ones that no insert or lookup has cleared yet.
std::size_t PairMeetTable::size() const {
    std::lock_guard lock(mu_);
    return meets_.size();
}

// The handlers capture the broker by reference, so it must outlive their registration on the
// server.
void pair_meet_register_handlers(BrokerServer& server, BrokerState& broker) {
    server.set_handler<kind::PairMeet>(
        [&broker](BrokerRequest& request) { return broker_pair_meet(broker, request); });
    server.set_handler<kind::PairJoin>(
        [&broker](BrokerRequest& request) { return broker_pair_join(broker, request); });
    server.set_handler<kind::PairCodeSubmit>(
        [&broker](BrokerRequest& request) { return broker_pair_code_submit(broker, request); });
}

}  // namespace vyn::broker
