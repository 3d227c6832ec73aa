#pragma once
// What peers tell the registry host, and what it forgets: merging a peer's
// advertisement, remembering when each peer was last heard, and the three
// evictions a registry pass runs first (keys a machine replaced, silent
// nodes, rows left Offline too long).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/net/replicate/feed_records.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::brain::registryhost {

// Whom an advertisement is judged against: the subnets this node belongs to
// (subnet.json order) and the roster.
struct RegistryTrustContext {
    std::vector<std::string> subnets;
    store::RosterStore roster;
};

// From the home's "subnet.json" and "roster.json".
RegistryTrustContext registry_trust_context(const std::filesystem::path& home);
RegistryTrustContext registry_trust_context();

// The outcome of one entry of an advertisement.
enum class AdvertOutcome : std::uint8_t {
    Inserted,
    Replaced,
    Ignored,        // not newer than what is held
    ForeignSubnet,  // a subnet this node does not belong to
    NotMember,      // the sender is not a live member of the subnet
    ForeignAuthor,  // names a node other than the sender: a peer speaks only for itself
};

struct AdvertResult {
    std::size_t count = 0;          // entries processed, whatever their outcome
    std::vector<std::string> woke;  // endpoint ids that became Active on another node, once each
    std::size_t not_member = 0;     // entries refused as the sender is no live member (AdvertOutcome::NotMember)
    bool operator==(const AdvertResult&) const = default;
};

// Merges one peer's advertisement: labels first, then rows, each judged
// against the sender (the node the connection proved). Then stamps the sender
// heard when anything was admitted, and persists. Both lists empty: nothing
// happens at all.
AdvertResult registry_apply_advert(RegistryHost& host, std::string_view sender,
                                   std::span<const net::replicate::NodeLabelUpdate> labels,
                                   std::span<const net::replicate::RegistryUpdate> rows,
                                   const RegistryTrustContext& context);

// The sender's entry in `heard` and `last_admit_ms` become now.
void registry_note_heard(RegistryHost& host, std::string_view node);

// Removes the rows of other nodes not heard within `evict_after_ms` (never
// heard in this run included), one "REGISTRY_EVICT:" line per subnet.
std::size_t registry_evict_silent(RegistryHost& host, std::uint64_t evict_after_ms);
std::size_t registry_evict_silent_at(RegistryHost& host, std::uint64_t evict_after_ms, std::uint64_t now_ms);
// Removes the rows and labels of the nodes the roster tombstones in each
// subnet: a revocation retires them here too, whatever members that have not
// heard of it yet advertised; one "REGISTRY_EVICT_TOMBSTONED:" line per subnet.
std::size_t registry_host_drop_tombstoned(RegistryHost& host, const store::RosterStore& roster);
// Removes the rows of other nodes Offline, without a break, for longer than
// `evict_after_ms`, one "REGISTRY_EVICT_OFFLINE:" line per subnet.
std::size_t registry_host_evict_aged_offline(RegistryHost& host, std::uint64_t evict_after_ms);
std::size_t registry_host_evict_aged_offline_at(RegistryHost& host, std::uint64_t evict_after_ms,
                                                std::uint64_t now_ms);
// Consumes "repair-evict.meta" and drops the listed nodes from `heard` and
// from every registry, one "REPAIR_EVICT:" line per subnet.
std::size_t registry_repair_evict(RegistryHost& host);

}  // namespace vyn::brain::registryhost
