#pragma once
// The sync step of the peer pump: for each connected peer and shared subnet,
// it asks the peer for the context branches that may cross between the two
// nodes (this node's own visible branches, and the agent branch of every
// endpoint the subnet's registry lists) over one Sync stream, merges what
// comes back, and hands the result to the conflict observer. It is due on the
// sync period, and at once when "sync-pull-now" is touched.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/brain/contextsync/sync_exchange.hpp"
#include "vyn/net/pump/pump.hpp"

namespace vyn::brain::registryhost {
class RegistryHostSlot;
}

namespace vyn::brain::pumpsteps {

// The view a pump pass holds, in the form the visibility rule reads.
dispatch::SyncView sync_view_of_pass(const net::pump::PumpPass& pass);

// The keys to ask for: `visible` (the store's branches that may cross, in
// their order), then "a-<id>" for each registry endpoint id that may cross and
// is not listed yet.
std::vector<std::string> sync_step_keys(std::vector<std::string> visible,
                                        const std::vector<std::string>& registry_endpoints,
                                        const dispatch::SyncView& view, std::string_view peer);

// "SYNC_PULL:<peer>:<key> took=1 kept=0 conflicts=1, ...; denied <key> ..." for a
// pull that merged or was refused anything; none for one that found all up to
// date, which a sync period repeats for every peer.
std::optional<std::string> sync_pull_line(std::string_view peer, const contextsync::SyncPullResult& result);

// Told of every pull's result; the pump's prints its sync_pull_line, then one
// "SYNC_CONFLICT:<peer>:<key>:<path>" per conflict.
using SyncConflictObserver = std::function<void(std::string_view peer, const contextsync::SyncPullResult& result)>;
SyncConflictObserver sync_conflict_observer(net::pump::PumpLog log);

net::pump::PumpStep sync_pump_step(const net::pump::PumpPaths& paths, const net::pump::PumpPeriods& periods,
                                   std::shared_ptr<registryhost::RegistryHostSlot> slot,
                                   SyncConflictObserver conflicts);

}  // namespace vyn::brain::pumpsteps
