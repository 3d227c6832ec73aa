// The command line's copy of the subnet registries: it never asks the daemon
// which endpoints live where, it reads the files the registry host keeps in
// `<identity>/registry`, one `<subnet>.json` each. A missing or damaged file
// never stops a command; it only makes the snapshot smaller. Each step leaves
// a stage trace while the stage-wait trace is switched on.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "vyn/net/registry/registry_records.hpp"

namespace vyn::store {
struct RosterStore;
}

namespace vyn::net::registry {

// Subnet name (the file's stem) to its registry, in byte order of the name.
using RosterSnapshot = std::map<std::string, SubnetRegistry>;

// Reads every `<subnet>.json` directly in `dir` (exact, case-sensitive
// extension; a stem that is not UTF-8 is skipped). No failure result: an
// unlistable directory gives an empty snapshot, an unreadable or unparsable
// file is left out. The rows of the nodes "departed.meta" names (they said
// goodbye as they stopped) and of those "offline.meta" names (the daemon knows
// them offline without a goodbye) read Offline. Writes nothing but its traces.
RosterSnapshot roster_snapshot_read(const std::filesystem::path& dir);

// Drops from each subnet's registry the instances and the label of every node
// the roster tombstones in that subnet: a revoked node is no member, whatever
// a member that has not heard of the revocation yet still advertises, so no
// view counts or lists it. Gives how many rows went.
std::size_t registry_drop_tombstoned(SubnetRegistry& registry, std::string_view subnet,
                                     const store::RosterStore& roster);
std::size_t roster_snapshot_drop_tombstoned(RosterSnapshot& snapshot, const store::RosterStore& roster);
// Shows Offline every instance on a node of `refused` (the peers that refused
// this node at the proofs, "refused-by.meta"): what they advertised before
// is not reachable from here. Gives how many rows changed.
std::size_t roster_snapshot_mark_refused(RosterSnapshot& snapshot,
                                         const std::map<std::string, std::uint64_t>& refused);
// The snapshot as the views show it: read from `dir`, less what the roster
// file's tombstones retire, the rows of the peers that refused this node
// shown Offline.
RosterSnapshot roster_snapshot_read_members(const std::filesystem::path& dir,
                                            const store::RosterStore& roster);
// As roster_snapshot_read_members, but the rows of the nodes known offline
// without a goodbye read as they advertised them: where no live node holds a
// name, a node that may be back at any moment is still the one to try.
RosterSnapshot roster_snapshot_read_with_offline(const std::filesystem::path& dir,
                                                 const store::RosterStore& roster);

}  // namespace vyn::net::registry
