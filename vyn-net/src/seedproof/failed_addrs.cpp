/*
 * Remembers addresses that failed lately, keyed by a text form of the address, with the peer and
 * the time of the failure. The functions that take a map do the work on whatever map they are
 * given; the overloads without one lock the mutex of the process-wide registry and run the same
 * function on its map. An entry counts while it is younger than FAILED_ADDR_WINDOW.
 */
#include "vyn/net/seedproof/failed_addrs.hpp"

#include <nlohmann/json.hpp>

#include "vyn/proto/endpoint_addr.hpp"

namespace vyn::net {

FailedAddrRegistry& failed_addr_registry() {
    // Never destroyed: a dial task may record a failure while the process exits.
    static FailedAddrRegistry* const registry = new FailedAddrRegistry();
    return *registry;
}

// The key is built from the parsed record, so JSON spellings that parse to the same record share
// one entry. What does not parse is keyed by its dump, where the replace handler keeps invalid
// UTF-8 from throwing.
std::string failed_addr_text(const nlohmann::ordered_json& address) {
    if (auto record = proto::endpoint_addr_from_json(address)) return proto::endpoint_addr_text(*record);
    return address.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void failed_addr_record(FailedAddrMap& map, std::string_view peer,
                        const std::optional<nlohmann::ordered_json>& address,
                        FailedAddrClock::time_point now) {
    if (!address) return;
    // Expired entries are dropped only here, so a lookup has to check the age itself.
    std::erase_if(map.entries,
                  [&](const auto& entry) { return now - entry.second.at >= FAILED_ADDR_WINDOW; });
    // A repeated failure restarts the window and takes over the peer name.
    map.entries.insert_or_assign(failed_addr_text(*address), FailedAddr{std::string(peer), now});
}

void failed_addr_forget(FailedAddrMap& map, const nlohmann::ordered_json& address) {
    map.entries.erase(failed_addr_text(address));
}

void failed_addr_forget_peer(FailedAddrMap& map, std::string_view peer) {
    std::erase_if(map.entries, [&](const auto& entry) { return entry.second.peer == peer; });
}

bool failed_addr_is_recent(const FailedAddrMap& map, const nlohmann::ordered_json& address,
                           FailedAddrClock::time_point now) {
    auto it = map.entries.find(failed_addr_text(address));
    return it != map.entries.end() && now - it->second.at < FAILED_ADDR_WINDOW;
}

void failed_addr_record(std::string_view peer, const std::optional<nlohmann::ordered_json>& address) {
    auto& registry = failed_addr_registry();
    std::lock_guard lock(registry.mutex);
    failed_addr_record(registry.map, peer, address, FailedAddrClock::now());
}

void failed_addr_forget(const nlohmann::ordered_json& address) {
    auto& registry = failed_addr_registry();
    std::lock_guard lock(registry.mutex);
    failed_addr_forget(registry.map, address);
}

void failed_addr_forget_peer(std::string_view peer) {
    auto& registry = failed_addr_registry();
    std::lock_guard lock(registry.mutex);
    failed_addr_forget_peer(registry.map, peer);
}

}  // namespace vyn::net
