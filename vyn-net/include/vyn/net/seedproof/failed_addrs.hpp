#pragma once
// The process's memory of peer addresses whose dial failed recently. The peer
// pump records failures and skips a recently failed address before it falls
// back to discovery; the network host's background dial records failures and
// forgets an address once a dial to it succeeds; the seed-proof side does not
// take a roster's address for a suspect peer while that address is recent.
// Nothing is persisted. An address is keyed by its text: the canonical text of
// an endpoint address record, else the compact JSON it came as.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vyn::net {

// How long a failure counts as recent.
inline constexpr std::chrono::seconds FAILED_ADDR_WINDOW{600};

using FailedAddrClock = std::chrono::steady_clock;

struct FailedAddr {
    std::string peer;  // node id text
    FailedAddrClock::time_point at;
};

// The map itself; the process's one sits behind FailedAddrRegistry::mutex.
struct FailedAddrMap {
    std::map<std::string, FailedAddr, std::less<>> entries;
};

struct FailedAddrRegistry {
    std::mutex mutex;  // held for one lookup or one update
    FailedAddrMap map;
};
// The process's registry, made on first use.
FailedAddrRegistry& failed_addr_registry();

std::string failed_addr_text(const nlohmann::ordered_json& address);

// Drops every entry as old as the window, then records the address's failure
// (replacing its entry). Without an address nothing changes.
void failed_addr_record(FailedAddrMap& map, std::string_view peer,
                        const std::optional<nlohmann::ordered_json>& address,
                        FailedAddrClock::time_point now);
void failed_addr_forget(FailedAddrMap& map, const nlohmann::ordered_json& address);
// Removes every entry of the peer, whatever its address.
void failed_addr_forget_peer(FailedAddrMap& map, std::string_view peer);
// Whether the address failed less than the window before `now`. Expired
// entries stay in the map until the next record, but never count.
bool failed_addr_is_recent(const FailedAddrMap& map, const nlohmann::ordered_json& address,
                           FailedAddrClock::time_point now);

// The same on the process's registry, at the current time, each under its mutex.
void failed_addr_record(std::string_view peer, const std::optional<nlohmann::ordered_json>& address);
void failed_addr_forget(const nlohmann::ordered_json& address);
void failed_addr_forget_peer(std::string_view peer);

}  // namespace vyn::net
