#pragma once
// Which other nodes may learn of which endpoints of this node: the filter the
// registry step applies to every row it advertises. A snapshot, loaded from
// disk once per registry pass, so a repaired access store takes effect at the
// next pass; only read after that.

#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/policy/access/access_records.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::brain::pumpsteps {

struct DiscoverContext {
    std::optional<policy::access::AccessStore> access;  // none: the store could not be loaded
    store::SubnetStore subnets;
    store::RosterStore roster;
    std::optional<policy::engineroom::EngineRoom> engine_room;
    std::optional<std::string> own_node;
    bool engine_room_offline = true;
};

// Reads the home's access, subnet, roster and engine-room files. An access
// store that cannot be loaded writes one ACCESS_STORE_DEGRADED line (to `log`,
// standard error when empty) and withholds every endpoint from other nodes.
DiscoverContext discover_context_load(const std::filesystem::path& home, std::optional<std::string> own_node,
                                      const std::function<void(std::string_view)>& log = {});

// True when `node` may discover the endpoint.
bool discover_allows(const DiscoverContext& context, std::string_view endpoint, std::string_view node);

}  // namespace vyn::brain::pumpsteps
