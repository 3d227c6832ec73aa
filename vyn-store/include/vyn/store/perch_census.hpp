// The census of endpoint directories: every directory below the per-endpoint root
// gets a verdict, and with reaping on, only directories proven to be residue are
// removed, children before parents. Any sign of life, queued mail, a write in
// progress or something unreadable refuses a directory and shields everything
// below it. Used by `vyn endpoint gc` and by the daemon's report-only census.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::store {

// In this order: the first seven form the occupied family.
enum class PerchVerdict {
    OccupiedRecord,
    OccupiedCorruptRecord,
    OccupiedUnreadableRecord,
    OccupiedUnreadableDir,
    OccupiedReparsePoint,
    OccupiedWriteInFlight,
    OccupiedChildHeld,
    ResidueWithSpool,
    ResidueEmpty,
    ShieldedByRefusedParent,
    ResidueReapable,
};

std::string_view verdict_name(PerchVerdict verdict);  // "OCCUPIED-RECORD", ...
std::optional<std::string_view> verdict_remedy(PerchVerdict verdict);
bool is_occupied(PerchVerdict verdict);

struct PerchCensusEntry {
    Path path;
    std::string id;           // the directory's final name
    std::uint64_t depth = 0;  // 0 directly under the root, +1 per "nested" or "shells" level
    bool removed = false;
    PerchVerdict verdict = PerchVerdict::OccupiedUnreadableDir;
};

struct PerchCensus {
    Path root;
    bool tree_readable = true;
    std::vector<PerchCensusEntry> entries;  // post-order: children before their parent
    std::vector<std::pair<Path, std::string>> failures;
};

PerchCensus perch_census_run(const Path& root, bool reap);
std::size_t perch_census_count(const PerchCensus& census, PerchVerdict verdict);
std::vector<const PerchCensusEntry*> perch_census_occupied(const PerchCensus& census);
std::vector<const PerchCensusEntry*> perch_census_removed(const PerchCensus& census);

}  // namespace vyn::store
