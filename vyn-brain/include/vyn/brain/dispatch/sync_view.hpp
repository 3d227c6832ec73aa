#pragma once
// What the sync exchange may send a peer of the context-store entries: the
// membership and visibility it sees, read fresh for each Sync stream (and
// taken from the pass snapshot by the pump's sync step), and the rule over
// one entry name. Both ends of an exchange apply the same rule: a node asks
// only for what it would give that peer, and gives only what the peer may see.

#include <filesystem>
#include <string_view>
#include <vector>

#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::brain::dispatch {

struct SyncView {
    std::vector<store::SubnetRecord> subnets;  // subnet.json, in file order
    store::RosterStore roster;
    store::VisibilityStore visibility;
};

// The view of the home's subnet, roster and visibility stores as they are on disk.
SyncView sync_visibility_view(const std::filesystem::path& home);

// "a-{endpoint}": some subnet of the view lists `origin` among its live roster
// members, does not hide the endpoint, and is one of the endpoint's sync
// subnets. "p-{project}": some subnet lists `origin` as a live member.
// Anything else, and a name whose rest fails the endpoint-id rule (it becomes
// a git ref and a folder), is not visible.
bool sync_entry_visible(const SyncView& view, std::string_view name, std::string_view origin);

}  // namespace vyn::brain::dispatch
