// `vyn subnet leave <NAME>` and `vyn subnet prune <NODE>`: the two local
// clean-ups of this machine's trust material. Leave drops a held subnet's seed
// record, its roster rows and tombstones, its detached mark and its registry
// snapshot; prune tombstones a dead node identity in every subnet it occurs
// in and strips its rows from the registry snapshots. Neither talks to the
// daemon, and neither tells the other members anything.
//
// Also the pieces revoke shares with prune: matching a node selector against
// the roster, and stripping nodes from the registry snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/core/elevation.hpp"

namespace vyn::store {
struct RosterStore;
}
namespace vyn::net::registry {
struct SubnetRegistry;
}

namespace vyn::cli {

// What a trust verb runs against: the home, whether this run is elevated, how
// to start the elevated copy (empty: none can be), and the clock.
struct TrustRun {
    std::filesystem::path home;
    bool elevated = false;
    RerunElevated rerun_elevated{};
    std::function<std::uint64_t()> now_ms;
};

// "ELEVATION_REQUIRED: <activity> mutates this machine's trust material — re-run
// elevated (run as administrator / root)".
std::string trust_elevation_text(std::string_view activity);
// The first step of every trust verb: none to go on in this run; else the
// exit code (the elevated copy's, or 3 after the refusal and the manual
// command were printed).
std::optional<int> trust_elevation_step(const TrustRun& run, std::string_view activity);
// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t trust_now_ms();

int subnet_leave_in(const TrustRun& run, std::string_view name);
int subnet_prune_in(const TrustRun& run, std::string_view selector);

// The distinct member keys, in roster order, that a selector names: the key
// itself or a prefix of it (the selector folded to ASCII lower case), or a
// non-empty label equal to the selector ignoring ASCII case.
std::vector<std::string> match_roster_identities(const store::RosterStore& roster, std::string_view selector);

// Removes the node's instance rows and its node label; how many went.
std::size_t registry_rows_remove_node(net::registry::SubnetRegistry& registry, std::string_view node);

// Strips the nodes from every snapshot in the registry directory and writes
// back (compact JSON, atomically) each one that changed; a snapshot that
// cannot be written is left as it was. Gives the rows and labels removed.
std::size_t registry_snapshots_drop_nodes(const std::filesystem::path& registry_dir,
                                          std::span<const std::string> nodes);

}  // namespace vyn::cli
