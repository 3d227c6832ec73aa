#include "vyn/daemon/seedproofx/seed_proof_wiring.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "vyn/daemon/seedproofx/membership_cache.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/net/seedproof/failed_addrs.hpp"
#include "vyn/net/seedproof/roster_exchange.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/machine_identity.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::daemon {

namespace {

// A seed out of the store's plain array, which is wiped once copied.
net::SeedSecret seed_secret(store::SubnetSeed& bytes) {
    net::SeedSecret secret{std::span<const std::uint8_t, net::SUBNET_SEED_LEN>(bytes)};
    net::secret_wipe(bytes.data(), bytes.size());
    return secret;
}

std::optional<store::SubnetSeed> seed_of(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != store::subnet_seed_bytes) return std::nullopt;
    store::SubnetSeed seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

// Our own row in each verified subnet, with the lease healed under the
// counter's mutex; the rows and tombstones of those subnets to send.
net::RosterRows refresh_own_rows(store::RosterStore& roster, std::string_view node_hex, SharedEpoch& epoch,
                                 const std::set<std::string>& verified, const store::RosterAddress& own_addr,
                                 const OwnRowFacts& facts) {
    std::optional<store::RosterAddress> address;
    if (!own_addr.is_null()) address = own_addr;
    // A row that says something new takes a newer lease; one that only
    // refreshes its last-seen time keeps it, so exchanges do not drive the
    // counter.
    const bool changed = std::ranges::any_of(verified, [&](const std::string& subnet) {
        const store::RosterEntry* own = store::roster_find(roster, subnet, node_hex);
        return own == nullptr || own->label != facts.label || own->machine_id != facts.machine_id ||
               !net::roster_address_same(own->address, address);
    });
    std::uint64_t lease = 0;
    {
        std::lock_guard lock(epoch.mutex);
        lease = changed ? net::roster_self_lease_renew(roster, node_hex, epoch.counter)
                        : net::roster_self_lease_heal(roster, node_hex, epoch.counter);
    }
    for (const auto& subnet : verified)
        store::roster_upsert(roster, subnet, node_hex, facts.label, facts.machine_id, address,
                             facts.last_seen, lease);
    net::RosterRows rows;
    for (const auto& subnet : verified) {
        store::RosterStore slice = store::roster_subnet_slice(roster, subnet);
        std::move(slice.members.begin(), slice.members.end(), std::back_inserter(rows.members));
        std::move(slice.tombstones.begin(), slice.tombstones.end(), std::back_inserter(rows.tombstones));
    }
    return rows;
}

}  // namespace

OwnRowFacts own_row_facts(const store::Path& home) {
    OwnRowFacts facts;
    // The name the registry host publishes and the pump re-authors this row
    // with: a row of another name would flip at each exchange, and a peer
    // whose registry has not heard this node's label yet would know it by a
    // name no link of its uses.
    facts.label = store::computer_name().value_or("");
    facts.machine_id =
        store::machine_identity_in(store::read_machine_guid(), store::identity_dir_in(home)).value_or("");
    facts.last_seen = fmt::format("{}", net::ceremony_clock_now());
    return facts;
}

std::vector<net::SubnetSeed> subnet_seeds_load_in(const store::Path& home) {
    const store::SubnetStore subnets = store::subnet_store_read(store::subnet_path_in(home));
    std::vector<net::SubnetSeed> out;
    for (const auto& record : store::subnet_records_iter(subnets)) {
        auto seed = store::subnet_record_seed(record);
        if (!seed) continue;
        net::SubnetSeed s{record.name, seed_secret(*seed), record.epoch, std::nullopt, std::nullopt};
        if (auto prev = store::subnet_record_prev_seed(record))
            s.previous = net::PreviousSeed{seed_secret(prev->seed), prev->epoch};
        if (auto admin = store::subnet_record_admin_seed(record)) s.admin_seed = seed_secret(*admin);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<net::SubnetSeed> subnet_seeds_load() {
    auto home = store::home_dir();
    if (!home) return {};
    return subnet_seeds_load_in(*home);
}

net::SeedSource seed_source_new_in(store::Path home) {
    return [home = std::move(home)] { return subnet_seeds_load_in(home); };
}

net::SeedSource seed_source_new() {
    return [] { return subnet_seeds_load(); };
}

net::SeedPolicy classify_peer(const store::Path& home, std::string_view subnet, std::string_view peer_hex) {
    const store::RosterStore roster = store::roster_store_load_at(store::roster_path_in(home));
    if (store::roster_is_tombstoned(roster, subnet, peer_hex)) return net::SeedPolicy::Refuse;
    if (store::roster_find(roster, subnet, peer_hex)) return net::SeedPolicy::AnySeed;
    return net::SeedPolicy::CurrentOnly;
}

net::RosterRows collect_roster(const store::Path& home, std::string_view node_hex, SharedEpoch& epoch,
                               const std::set<std::string>& verified, const store::RosterAddress& own_addr,
                               const OwnRowFacts& facts) {
    const store::Path file = store::roster_path_in(home);
    std::optional<net::RosterRows> rows;
    auto updated = store::roster_store_update_at(file, [&](store::RosterStore& roster) {
        rows = refresh_own_rows(roster, node_hex, epoch, verified, own_addr, facts);
        return !verified.empty();
    });
    if (updated) return std::move(*rows);
    // The file is there but cannot be changed (it does not read, or the save
    // failed): the peer still gets what this node knows, and the next
    // exchange tries the save again.
    if (rows) return std::move(*rows);
    store::RosterStore roster = store::roster_store_load_at(file);
    return refresh_own_rows(roster, node_hex, epoch, verified, own_addr, facts);
}

void merge_roster(const store::Path& home, std::string_view node_hex, const net::RosterRows& received,
                  const std::set<std::string>& verified) {
    std::vector<store::RosterEntry> members;
    for (const auto& m : received.members)
        if (verified.contains(m.subnet)) members.push_back(m);
    bool tombstoned = false;
    bool added = false;
    auto merged = store::roster_store_update_at(store::roster_path_in(home), [&](store::RosterStore& roster) {
        bool changed = false;
        for (auto outcome : store::roster_merge_entries(roster, members)) {
            if (outcome != store::RosterMergeOutcome::Kept) changed = true;
            if (outcome == store::RosterMergeOutcome::Added) added = true;
        }
        for (const auto& t : received.tombstones) {
            if (!verified.contains(t.subnet) || store::roster_is_tombstoned(roster, t.subnet, t.pubkey_hex))
                continue;
            store::roster_add_tombstone(roster, t.subnet, t.pubkey_hex, t.stamp);
            changed = tombstoned = true;
        }
        return changed;
    });
    // A revocation learned here goes on to this node's own peers at once: the
    // pump's next registry pass dials them (see registry_tombstones_news).
    if (merged && (tombstoned || added)) (void)store::write_atomic(store::advertise_now_path_in(home), "");
    if (members.empty()) return;
    (void)store::peer_addr_store_update_at(store::peer_addrs_path_in(home), [&](store::PeerAddrStore& addrs) {
        auto& failed = net::failed_addr_registry();
        std::lock_guard lock(failed.mutex);
        return net::peer_addrs_learn(addrs, node_hex, members, failed.map, net::FailedAddrClock::now());
    });
}

bool apply_member_seed(const store::Path& home, std::string_view subnet, std::span<const std::uint8_t> seed,
                       std::uint64_t epoch) {
    auto bytes = seed_of(seed);
    if (!bytes) return false;
    bool changed = false;
    auto updated =
        store::subnet_store_update_at(store::subnet_path_in(home), [&](store::SubnetStore& subnets) {
            changed = store::subnet_store_adopt_seed(subnets, subnet, *bytes, epoch).value_or(false);
            return changed;
        });
    net::secret_wipe(bytes->data(), bytes->size());
    return changed && updated.has_value();
}

bool apply_admin_seed(const store::Path& home, std::string_view subnet, std::span<const std::uint8_t> seed,
                      std::uint64_t epoch) {
    auto bytes = seed_of(seed);
    if (!bytes) return false;
    bool changed = false;
    auto updated =
        store::subnet_store_update_at(store::subnet_path_in(home), [&](store::SubnetStore& subnets) {
            changed = store::subnet_store_adopt_admin_seed(subnets, subnet, *bytes, epoch).value_or(false);
            return changed;
        });
    net::secret_wipe(bytes->data(), bytes->size());
    return changed && updated.has_value();
}

namespace {

// The note of the peers that refused this node, for the views: kept in
// memory too, so that the admission of every connection reads no file, and
// written only when a peer's verdict changes.
std::function<void(std::string_view, bool)> refused_by_note(store::Path registry_dir) {
    struct Marks {
        std::mutex mu;
        std::set<std::string, std::less<>> refused;
    };
    auto marks = std::make_shared<Marks>();
    for (auto& [node, ms] : store::refused_meta_read(registry_dir))
        marks->refused.insert(node);
    return [marks, registry_dir = std::move(registry_dir)](std::string_view peer, bool refused) {
        std::lock_guard lock(marks->mu);
        if (marks->refused.contains(peer) == refused) return;
        if (refused)
            marks->refused.emplace(peer);
        else
            marks->refused.erase(marks->refused.find(peer));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        (void)store::refused_meta_note(registry_dir, peer, refused,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
    };
}

// The note of the peers that said goodbye, for the commands that read the
// registry: kept in memory too, so that a connection admitted reads no file,
// and written only when a peer goes or comes back.
// A peer that went (said goodbye, or is known offline) frees the names it
// held: `advertise_now` asks for the registry's next pass now, so that a name
// of this node's it held back is advertised within moments, not a period later.
std::function<void(std::string_view, bool)> departed_note(store::Path registry_dir, store::Path advertise_now) {
    struct Marks {
        std::mutex mu;
        std::set<std::string, std::less<>> departed;
    };
    auto marks = std::make_shared<Marks>();
    for (auto& [node, ms] : store::departed_meta_read(registry_dir))
        marks->departed.insert(node);
    return [marks, registry_dir = std::move(registry_dir), advertise_now = std::move(advertise_now)](
               std::string_view peer, bool departed) {
        std::lock_guard lock(marks->mu);
        if (marks->departed.contains(peer) == departed) return;
        if (departed)
            marks->departed.emplace(peer);
        else
            marks->departed.erase(marks->departed.find(peer));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        (void)store::departed_meta_note(registry_dir, peer, departed,
                                        static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
        if (departed) (void)store::write_atomic(advertise_now, "");
    };
}

// The note of the peers known offline without a goodbye, as departed_note
// keeps those that said one. What an earlier run of the daemon knew is no
// knowledge now: the file starts empty, and fills as this run's dials go
// unanswered.
std::function<void(std::string_view, bool)> offline_note(store::Path registry_dir, store::Path advertise_now) {
    struct Marks {
        std::mutex mu;
        std::set<std::string, std::less<>> offline;
    };
    auto marks = std::make_shared<Marks>();
    (void)store::offline_meta_clear(registry_dir);
    return [marks, registry_dir = std::move(registry_dir), advertise_now = std::move(advertise_now)](
               std::string_view peer, bool offline) {
        std::lock_guard lock(marks->mu);
        if (marks->offline.contains(peer) == offline) return;
        if (offline)
            marks->offline.emplace(peer);
        else
            marks->offline.erase(marks->offline.find(peer));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        (void)store::offline_meta_note(registry_dir, peer, offline,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
        if (offline) (void)store::write_atomic(advertise_now, "");
    };
}

}  // namespace

net::SeedProofHooks seed_proof_hooks_new_in(store::Path home) {
    std::string node_hex;
    if (auto key = store::node_key_load_or_create_at(store::node_key_path_in(home)))
        node_hex = proto::public_key_hex(key->public_key());
    auto epoch = std::make_shared<SharedEpoch>();
    epoch->counter = store::epoch_open_at(store::epoch_path_in(home));

    net::SeedProofHooks hooks;
    hooks.collect_roster = [home, node_hex, epoch](const std::set<std::string>& verified,
                                                   const store::RosterAddress& own_addr) {
        return collect_roster(home, node_hex, *epoch, verified, own_addr, own_row_facts(home));
    };
    hooks.merge_roster = [home, node_hex](const net::RosterRows& received,
                                          const std::set<std::string>& verified) {
        merge_roster(home, node_hex, received, verified);
    };
    hooks.classify_peer = [home](std::string_view subnet, std::string_view peer_hex) {
        return classify_peer(home, subnet, peer_hex);
    };
    auto membership = MembershipCache::start(store::roster_path_in(home), store::subnet_path_in(home));
    hooks.peer_refused = [membership](std::string_view subnet, std::string_view peer_hex) {
        return membership->refused(subnet, peer_hex);
    };
    hooks.watch_refusals = [membership](std::function<void()> changed) {
        membership->on_change(std::move(changed));
    };
    hooks.watch_revocations = [membership](std::function<void()> revoked) {
        membership->on_revocation(std::move(revoked));
    };
    hooks.note_refused_by = refused_by_note(store::registry_dir_in(home));
    hooks.note_departed = departed_note(store::registry_dir_in(home), store::advertise_now_path_in(home));
    hooks.note_offline = offline_note(store::registry_dir_in(home), store::advertise_now_path_in(home));
    hooks.apply_admin_seed = [home](std::string_view subnet, std::span<const std::uint8_t> seed,
                                    std::uint64_t epoch_value) {
        return apply_admin_seed(home, subnet, seed, epoch_value);
    };
    hooks.apply_member_seed = [home](std::string_view subnet, std::span<const std::uint8_t> seed,
                                     std::uint64_t epoch_value) {
        return apply_member_seed(home, subnet, seed, epoch_value);
    };
    return hooks;
}

net::SeedProofHooks seed_proof_hooks_new() {
    // Without a home there are no stores to reach: every operation stays
    // empty, so no roster is sent or merged, no seed stored, and a peer is
    // judged by the current seed alone.
    auto home = store::home_dir();
    if (!home) return {};
    return seed_proof_hooks_new_in(*home);
}

net::SeedProofHooks seed_proof_hooks_clone(const net::SeedProofHooks& hooks) {
    // Each operation holds its state by shared pointer, so a copy shares it.
    return hooks;
}

}  // namespace vyn::daemon
