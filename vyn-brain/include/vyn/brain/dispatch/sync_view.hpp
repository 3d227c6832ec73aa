#pragma once
// What the sync exchange may send a peer of the context-store entries: the
// membership and visibility it sees, read fresh for each Sync stream, and the
// rule over one entry name.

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

// "a-{endpoint}": some subnet of the view lists `origin` among its roster
// members, does not hide the endpoint, and is one of the endpoint's sync
// subnets. "p-...": some subnet lists `origin` as a member. Anything else: no.
bool sync_entry_visible(const SyncView& view, std::string_view name, std::string_view origin);

}  // namespace vyn::brain::dispatch
