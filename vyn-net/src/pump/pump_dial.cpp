/*
 * Works out which peers a pump pass should reach, which address to dial for each and how long to
 * wait after a failure. The pump loop takes its peers from pump_targets, asks dial_allowed, then
 * resolves an address; after a failure it stores the result of dial_backoff_next, which
 * dial_allowed reads in later passes. The loop owns those states and holds the lock on the
 * failed-address map while resolve_peer_addr reads it.
 */
#include <nlohmann/json.hpp>

#include "vyn/net/pump/pump.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"

namespace vyn::net::pump {

namespace {

constexpr milliseconds dial_backoff_base{5'000};
constexpr milliseconds dial_backoff_cap{300'000};

// The endpoint id an address record names, none when it names none.
std::optional<std::string> addr_id(const nlohmann::ordered_json& addr) {
    if (!addr.is_object()) return std::nullopt;
    auto it = addr.find("id");
    // An id that is not a string counts as none, since get<std::string> would throw on it.
    if (it == addr.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string_view dial_leg_word(DialLeg leg) {
    switch (leg) {
        case DialLeg::Cache: return "cache";
        case DialLeg::Roster: return "roster";
        case DialLeg::Discovery: return "discovery";
        case DialLeg::FailedAddrSkipThenDiscovery: return "failed-addr-skip-then-discovery";
        case DialLeg::Unresolved: return "unresolved";
        case DialLeg::FailedAddrSkipThenUnresolved: return "failed-addr-skip-then-unresolved";
    }
    return "unknown";
}

DialState dial_backoff_next(const std::optional<DialState>& previous, PumpSteady::time_point base) {
    milliseconds backoff = dial_backoff_base;
    if (previous) {
        // Comparing with half the cap before doubling keeps a large value from overflowing. The
        // waits run 5, 10, 20, 40, 80 and 160 seconds, then stay at 300; a successful connection
        // erases the state, so the next failure starts at 5 again.
        backoff = previous->backoff.count() > dial_backoff_cap.count() / 2 ? dial_backoff_cap
                                                                              : std::min(previous->backoff * 2, dial_backoff_cap);
    }
    return DialState{base + backoff, backoff};
}

bool dial_allowed(const DialStates& states, std::string_view peer, PumpSteady::time_point pass_start) {
    auto it = states.find(peer);
    // A peer without a state may be dialled at once, and the exact instant of next_attempt is
    // already allowed.
    return it == states.end() || pass_start >= it->second.next_attempt;
}

std::map<std::string, std::vector<std::string>> pump_targets(const PumpPass& pass, std::string_view own_id) {
    std::map<std::string, std::vector<std::string>> targets;
    for (const auto& subnet : pass.subnets.subnets) {
        // A peer found only in detached subnets gets no entry, so it is not dialled at all.
        if (store::attachment_is_detached(pass.attachment, subnet.name)) continue;
        for (const store::RosterEntry* member : store::roster_members_of_subnet(pass.roster, subnet.name)) {
            if (member->pubkey_hex == own_id) continue;
            auto& subnets = targets[member->pubkey_hex];
            // Looking at the last name is enough to drop duplicate rows, because one subnet's
            // members are all walked before the next subnet starts.
            if (subnets.empty() || subnets.back() != subnet.name) subnets.push_back(subnet.name);
        }
    }
    return targets;
}

DiscoveryResolver discovery_by_node_id() {
    return [](std::string_view peer) -> std::optional<nlohmann::ordered_json> {
        // The address is built from the peer's id alone; an id that does not convert yields no
        // address.
        auto addr = quic::node_to_endpoint_id(peer);
        if (!addr) return std::nullopt;
        return proto::endpoint_addr_to_json(*addr);
    };
}

ResolvedAddr resolve_peer_addr(const DiscoveryResolver& discovery, std::string_view peer,
                               const store::Path& peer_addrs_json, const store::RosterStore& roster,
                               const FailedAddrMap& failed, FailedAddrClock::time_point now) {
    const store::PeerAddrStore cache = store::peer_addr_store_read(peer_addrs_json);
    // A cached address wins without a look at the failed map, which is consulted for roster
    // addresses only.
    if (auto cached = store::peer_addrs_lookup(cache, peer)) return ResolvedAddr{std::move(*cached), DialLeg::Cache};

    bool skipped = false;
    for (const auto& row : roster.members) {
        if (row.pubkey_hex != peer || !row.address) continue;
        // An address that names another id, or none, is passed over, so the dial cannot go to a
        // different node than the peer asked for.
        if (addr_id(*row.address) != std::optional<std::string>(std::string(peer))) continue;
        if (!failed_addr_is_recent(failed, *row.address, now)) return ResolvedAddr{*row.address, DialLeg::Roster};
        // The first row with a matching address decides: if it failed recently, later rows for
        // this peer are not tried. The flag lets the returned leg tell that discovery was reached
        // by a skip.
        skipped = true;
        break;
    }
    // An unset resolver counts as finding nothing, since calling an empty function object would
    // throw.
    if (auto found = discovery ? discovery(peer) : std::nullopt)
        return ResolvedAddr{std::move(*found), skipped ? DialLeg::FailedAddrSkipThenDiscovery : DialLeg::Discovery};
    return ResolvedAddr{std::nullopt, skipped ? DialLeg::FailedAddrSkipThenUnresolved : DialLeg::Unresolved};
}

std::string addr_text(const std::optional<nlohmann::ordered_json>& addr) {
    if (!addr || addr->is_null()) return "none";
    try {
        // dump throws on a string that is not valid UTF-8; catching it here keeps a log line from
        // ending the pump.
        return addr->dump();
    } catch (const nlohmann::ordered_json::exception&) {
        return "unprintable";
    }
}

}  // namespace vyn::net::pump
