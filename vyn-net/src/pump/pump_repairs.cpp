#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/net/pump/pump.hpp"
#include "vyn/net/seedproof/roster_exchange.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::net::pump {

void peeraddr_repair(const PumpPaths& paths, std::string_view own_id, const PumpLog& log) {
    const store::RosterStore roster = store::roster_store_load_at(paths.roster_json());
    // Every change goes through the locked update, so a seed-proof exchange
    // writing the file at the same time loses nothing.
    (void)store::peer_addr_store_update_at(paths.peer_addrs_json, [&](store::PeerAddrStore& cache) {
        bool changed = false;
        {
            auto& registry = failed_addr_registry();
            std::lock_guard lock(registry.mutex);
            changed = peer_addrs_learn(cache, own_id, roster.members, registry.map, FailedAddrClock::now());
        }
        std::vector<std::string> strays;
        for (const auto& [key, addr] : cache.addrs)
            if (store::peer_addr_json_id(addr) != std::optional<std::string>(key)) strays.push_back(key);
        for (const auto& key : strays) {
            log(fmt::format("PEERADDR_INVARIANT_REPAIR:{}: dropped a cached row whose address.id does not match "
                            "its key (no roster repair available) [REQ-PEERADDR-INVARIANT]",
                            key));
            cache.addrs.erase(key);
            changed = true;
        }
        return changed;
    });
}

void roster_lease_refresh(const PumpPaths& paths, const PumpNodeState& node) {
    if (!node.lease_heal) return;
    (void)node.lease_heal(store::roster_store_load_at(paths.roster_json()));
}

void notif_migrate(const PumpPaths& paths, const PumpLog& log) {
    auto db = store::notifs_open(paths.notifs_db);
    if (!db) {
        log(fmt::format("NOTIF_MIGRATE_SKIP: {} [REQ-NOTIF-MIGRATE]", db.error().text()));
        return;
    }
    auto dismissed = store::notifs_dismiss_update_notices(*db);
    if (!dismissed) {
        log(fmt::format("NOTIF_MIGRATE_SKIP: {} [REQ-NOTIF-MIGRATE]", dismissed.error().text()));
        return;
    }
    if (*dismissed > 0)
        log(fmt::format("NOTIF_MIGRATE: auto-dismissed {} stale vyn-update notif(s) (ADR-0046) [REQ-NOTIF-MIGRATE]",
                        *dismissed));
}

void self_addr_check(::vyn::wire::BrokerClient& client, const PumpPaths& paths, const PumpNodeState& node,
                     const PumpPass& pass, const PumpClock& clock, const PumpLog& log) {
    auto status = ::vyn::wire::broker_net_status(client);
    if (!status || status->addr.is_null() || !node.lease_heal) return;
    const nlohmann::ordered_json live = status->addr;
    std::vector<std::string> subnets;
    for (const auto& subnet : pass.subnets.subnets) subnets.push_back(subnet.name);
    if (subnets.empty()) return;

    const std::string last_seen = std::to_string(clock.wall_ms() / 1000);
    std::uint64_t lease = 0;
    bool reauthored = false;
    // Under the roster's lock, so a pairing or seed-proof exchange writing the
    // roster meanwhile loses nothing.
    auto saved = store::roster_store_update_at(paths.roster_json(), [&](store::RosterStore& roster) {
        const bool stale = std::ranges::any_of(subnets, [&](const std::string& subnet) {
            const store::RosterEntry* own = store::roster_find(roster, subnet, node.node_id);
            return own == nullptr || !roster_address_same(own->address, live);
        });
        // A new address needs a lease newer than the rows peers hold.
        lease = stale && node.lease_renew ? node.lease_renew(roster) : node.lease_heal(roster);
        if (!stale) return false;
        for (const auto& subnet : subnets)
            store::roster_upsert(roster, subnet, node.node_id, node.label, node.machine_id, live, last_seen, lease);
        reauthored = true;
        return true;
    });
    if (!saved || !reauthored) return;
    if (auto dir = paths.advertise_now.parent_path(); !dir.empty()) (void)store::create_private_dirs(dir);
    (void)store::write_atomic(paths.advertise_now, "");
    log(fmt::format("SELF_ADDR_REBIND:{}: live endpoint address differs from our advertised roster row — "
                    "re-authored at lease {}, advertise requested [REQ-SELF-ADDR-REBIND-READVERTISE]",
                    node.node_id, lease));
}

}  // namespace vyn::net::pump
