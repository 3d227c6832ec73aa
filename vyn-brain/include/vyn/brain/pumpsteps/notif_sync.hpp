#pragma once
// The notification sync between the nodes of a subnet: the sending half
// builds, from this node's notifs.db, the rows of one subnet that the
// notification step sends to a peer; the receiving half merges what a peer
// sent into the store, judged against this node's subnets and roster. Only
// rows of subnet scope ever travel.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/notif/notif_record.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/sqlite.hpp"

namespace vyn::brain::pumpsteps {

// Whom replicated state is judged against: this node's subnets (subnet.json
// order) and the roster. Read fresh at the start of every feed.
struct MembershipView {
    std::vector<std::string> subnets;
    store::RosterStore roster;
};
MembershipView membership_view_load(const std::filesystem::path& home);

enum class SyncMergeOutcome : std::uint8_t {
    Inserted = 0,
    Updated = 1,
    Unchanged = 2,
    NotOurSubnet = 3,
    PeerNotMember = 4,
};
std::string_view sync_merge_outcome_name(SyncMergeOutcome outcome);

// Every row of the subnet but those kept to their node, oldest first, one
// record line each; empty when there is none. A store that cannot list them
// fails with "notif list: <error>".
std::expected<std::string, std::string> notif_sync_payload(store::Database& db, std::string_view subnet);

// What a merge did: one outcome per record it admitted, in order, and the
// failure it stopped at. A join that fails, the store's own refusal of a row
// included (scoped to one node, numbered as this node's own, from a reserved
// sender), ends the batch there: "notif join <notif_id>: <error>". The rows
// joined before it stay joined, each having committed on its own, and are
// still to be surfaced.
struct SyncMerge {
    std::vector<SyncMergeOutcome> outcomes;
    std::optional<std::string> failure;
};
// `own_node` is this node's id (empty when unknown).
SyncMerge notif_sync_merge(store::Database& db, std::string_view own_node, std::string_view peer,
                           std::span<const net::notif::NotifRecord> records, const MembershipView& view);

}  // namespace vyn::brain::pumpsteps
