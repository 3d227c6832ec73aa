/*
 * Takes adverts from peers into the host's per-subnet registries and removes rows that should no
 * longer be there: those of revoked, superseded, silent or long offline nodes. Admission records
 * when the sender was last heard, and the silence sweep later measures against that time.
 * Registries and heard times have separate locks; where both are held, heard_lock is taken first.
 * Removals are counted per subnet under the lock and logged once it is released.
 */
#include "vyn/brain/registryhost/registry_advert.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::brain::registryhost {

namespace {

namespace reg = net::registry;

// The checks every entry passes before it may touch a registry. The sender
// is the node the connection proved; an entry naming another node is dropped
// so that no member can pin someone else's row or label.
AdvertOutcome advert_gate(const RegistryTrustContext& context, std::string_view sender,
                          std::string_view subnet, std::string_view author) {
    // The order decides what the caller counts: a sender in a subnet we do not hold is
    // ForeignSubnet, never NotMember.
    if (std::find(context.subnets.begin(), context.subnets.end(), subnet) == context.subnets.end())
        return AdvertOutcome::ForeignSubnet;
    if (!store::roster_is_member(context.roster, subnet, sender)) return AdvertOutcome::NotMember;
    if (author != sender) return AdvertOutcome::ForeignAuthor;
    // Inserted only means that the entry passed the checks; nothing has been stored yet.
    return AdvertOutcome::Inserted;
}

// Creates an empty registry on first use, so call it only after advert_gate has accepted the
// subnet.
reg::SubnetRegistry& registry_slot(Registries& registries, std::string_view subnet) {
    auto it = registries.find(subnet);
    if (it == registries.end()) it = registries.emplace(std::string(subnet), reg::SubnetRegistry{}).first;
    return it->second;
}

// fmt::runtime is needed because the format arrives as a parameter. It must have two placeholders,
// the subnet first and then the row count.
void evict_lines(RegistryHost& host, const std::vector<std::pair<std::string, std::size_t>>& removed,
                 std::string_view format) {
    for (const auto& [subnet, n] : removed)
        host.say(fmt::format(fmt::runtime(format), subnet, n));
}

}  // namespace

RegistryTrustContext registry_trust_context(const std::filesystem::path& home) {
    RegistryTrustContext context;
    for (const auto& record : store::subnet_store_read(store::subnet_path_in(home)).subnets)
        context.subnets.push_back(record.name);
    context.roster = store::roster_store_load_at(store::roster_path_in(home));
    return context;
}

// Without a home directory the context is empty, so advert_gate refuses each entry as
// ForeignSubnet.
RegistryTrustContext registry_trust_context() {
    auto home = store::home_dir();
    if (!home) return {};
    return registry_trust_context(*home);
}

void registry_note_heard(RegistryHost& host, std::string_view node) {
    {
        std::lock_guard guard(host.heard_lock);
        host.heard.insert_or_assign(std::string(node), now_unix_ms_or_zero());
    }
    host.last_admit_ms.store(now_unix_ms_or_zero(), std::memory_order_relaxed);
}

// Refused entries are skipped one by one and do not stop the rest of the advert. An advert with
// neither labels nor rows returns at once, without noting the sender or writing the registry.
AdvertResult registry_apply_advert(RegistryHost& host, std::string_view sender,
                                   std::span<const net::replicate::NodeLabelUpdate> labels,
                                   std::span<const net::replicate::RegistryUpdate> rows,
                                   const RegistryTrustContext& context) {
    AdvertResult result;
    if (labels.empty() && rows.empty()) return result;
    bool admitted = false;
    {
        std::lock_guard guard(host.registries_lock);
        for (const auto& label : labels) {
            const auto gate = advert_gate(context, sender, label.subnet, label.node);
            if (gate == AdvertOutcome::NotMember) ++result.not_member;
            if (gate != AdvertOutcome::Inserted) continue;
            admitted = true;
            (void)reg::registry_apply_node_label(registry_slot(host.registries, label.subnet), label.node,
                                                 label.label, label.epoch);
        }
        for (const auto& row : rows) {
            const auto gate = advert_gate(context, sender, row.subnet, row.instance.node);
            if (gate == AdvertOutcome::NotMember) ++result.not_member;
            if (gate != AdvertOutcome::Inserted) continue;
            admitted = true;
            auto& registry = registry_slot(host.registries, row.subnet);
            // The held status has to be read before the row is applied, since applying may replace
            // it.
            std::optional<reg::Status> before;
            for (const auto& held : reg::registry_instances_of(registry, row.endpoint_id))
                if (held.node == row.instance.node) before = held.status;
            const auto outcome = reg::registry_apply_instance(registry, row.endpoint_id, row.instance);
            // An endpoint counts as woken when another node's row replaces a held one and turns
            // Active from some other status. A row seen for the first time does not count, and an
            // endpoint is listed once however many of its instances wake.
            if (outcome == reg::ApplyOutcome::Replaced && row.instance.status == reg::Status::Active &&
                before != reg::Status::Active && row.instance.node != host.node &&
                std::find(result.woke.begin(), result.woke.end(), row.endpoint_id) == result.woke.end())
                result.woke.push_back(row.endpoint_id);
        }
        // Counts what was received, refused entries included: one label and three rows give 4 even
        // if a row was turned away.
        result.count = labels.size() + rows.size();
    }
    // Called after registries_lock is released: registry_evict_silent_at takes heard_lock and then
    // registries_lock, so noting the sender inside the block above could deadlock. A sender with
    // no accepted entry is not noted, so refused adverts do not keep its rows alive.
    if (admitted) registry_note_heard(host, sender);
    (void)registry_host_drop_tombstoned(host, context.roster);
    // One write covers both the applied entries and the tombstone removal before it.
    registry_persist(host);
    return result;
}

// Does not write the registry to disk, unlike the other removals here; a caller that gets a count
// above zero must persist it.
std::size_t registry_host_drop_tombstoned(RegistryHost& host, const store::RosterStore& roster) {
    if (roster.tombstones.empty()) return 0;
    std::vector<std::pair<std::string, std::size_t>> removed;
    std::size_t total = 0;
    {
        std::lock_guard guard(host.registries_lock);
        for (auto& [subnet, registry] : host.registries) {
            const std::size_t n = reg::registry_drop_tombstoned(registry, subnet, roster);
            if (n > 0) removed.emplace_back(subnet, n);
            total += n;
        }
    }
    evict_lines(host, removed, "REGISTRY_EVICT_TOMBSTONED:{}: {} row(s) of revoked node(s)");
    return total;
}

std::size_t registry_evict_silent_at(RegistryHost& host, std::uint64_t evict_after_ms, std::uint64_t now_ms) {
    std::vector<std::pair<std::string, std::size_t>> removed;
    std::size_t total = 0;
    {
        // Both locks are held for the whole sweep, so a node cannot be noted as heard halfway
        // through it.
        std::lock_guard heard_guard(host.heard_lock);
        std::lock_guard guard(host.registries_lock);
        for (auto& [subnet, registry] : host.registries) {
            const std::size_t n =
                reg::registry_remove_instances(registry, [&](std::string_view, const reg::Instance& row) {
                    // Our own rows are exempt, and a node with no heard time is evicted at once.
                    // For others the limit is exclusive: with evict_after_ms 60000 and a node
                    // heard at 100000, the row stays at 160000 and goes at 160001.
                    if (row.node == host.node) return false;
                    auto it = host.heard.find(row.node);
                    if (it == host.heard.end()) return true;
                    // If the clock now reads earlier than the heard time, the age is 0; a plain
                    // unsigned subtraction would wrap to a huge age and evict the node.
                    const std::uint64_t age = now_ms > it->second ? now_ms - it->second : 0;
                    return age > evict_after_ms;
                });
            if (n > 0) removed.emplace_back(subnet, n);
            total += n;
        }
    }
    evict_lines(host, removed, "REGISTRY_EVICT:{}: {} row(s) from silent node(s)");
    if (total > 0) registry_persist(host);
    return total;
}

std::size_t registry_evict_silent(RegistryHost& host, std::uint64_t evict_after_ms) {
    return registry_evict_silent_at(host, evict_after_ms, now_unix_ms_or_zero());
}

std::size_t registry_host_evict_aged_offline_at(RegistryHost& host, std::uint64_t evict_after_ms,
                                                std::uint64_t now_ms) {
    std::vector<std::pair<std::string, std::size_t>> removed;
    std::size_t total = 0;
    {
        std::lock_guard guard(host.registries_lock);
        for (auto& [subnet, registry] : host.registries) {
            const std::size_t n =
                reg::registry_evict_aged_offline(registry, now_ms, evict_after_ms, host.node);
            if (n > 0) removed.emplace_back(subnet, n);
            total += n;
        }
    }
    evict_lines(host, removed, "REGISTRY_EVICT_OFFLINE:{}: {} aged-offline row(s)");
    if (total > 0) registry_persist(host);
    return total;
}

std::size_t registry_host_evict_aged_offline(RegistryHost& host, std::uint64_t evict_after_ms) {
    return registry_host_evict_aged_offline_at(host, evict_after_ms, now_unix_ms_or_zero());
}

// Removes the rows of node ids taken from the host's directory. A failed take and an empty set
// both return 0 and leave the registries untouched.
std::size_t registry_repair_evict(RegistryHost& host) {
    auto ids = store::repair_evict_take(host.dir);
    if (!ids || ids->empty()) return 0;
    {
        // The heard times go too, so a row of such a node that turns up again counts as silent
        // until the node is heard anew. The two locks are taken one after the other, never nested.
        std::lock_guard guard(host.heard_lock);
        for (const auto& id : *ids)
            host.heard.erase(id);
    }
    std::vector<std::pair<std::string, std::size_t>> removed;
    std::size_t total = 0;
    {
        std::lock_guard guard(host.registries_lock);
        for (auto& [subnet, registry] : host.registries) {
            const std::size_t n = reg::registry_remove_instances(
                registry,
                [&](std::string_view, const reg::Instance& row) { return ids->contains(row.node); });
            if (n > 0) removed.emplace_back(subnet, n);
            total += n;
        }
    }
    evict_lines(host, removed, "REPAIR_EVICT:{}: {} superseded row(s)");
    if (total > 0) registry_persist(host);
    return total;
}

}  // namespace vyn::brain::registryhost
