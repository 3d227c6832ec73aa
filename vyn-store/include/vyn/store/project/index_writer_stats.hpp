// How the project index writer is doing: "project-index-stats.json" in the
// index directory. The writer replaces it after every start, every noticed
// invalidation burst and every cycle; `vyn node status` reads it back. The
// writer never reads it, so every counter starts at zero with the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vyn/store/home.hpp"

namespace vyn::store {

// The work of one cycle, or the sum of many.
struct CycleCounters {
    std::uint64_t branch_enumerations = 0;  // 0 or 1 per cycle
    std::uint64_t tree_scans = 0;
    std::uint64_t derivations = 0;
    bool operator==(const CycleCounters&) const = default;
};

struct IndexWriterStats {
    std::uint64_t generated_ms = 0;  // 0: no index read or published yet
    std::string source_generation;
    bool pending_refresh = false;
    std::uint64_t last_run_ms = 0;
    std::uint64_t last_duration_ms = 0;
    std::optional<std::string> last_error;  // only after a failed cycle
    std::uint64_t endpoints = 0;
    std::uint64_t projects = 0;
    std::uint64_t cwds = 0;
    std::uint64_t cwd_cache_hits = 0;
    std::uint64_t cwd_cache_misses = 0;
    std::uint64_t stale_reads = 0;
    std::uint64_t repairs = 0;
    CycleCounters last_cycle;
    CycleCounters cumulative;
    bool operator==(const IndexWriterStats&) const = default;
};

Path stats_json_path_in(const Path& home);
// Where the file lives; none without a home.
std::optional<Path> stats_json_path();

// Compact JSON, keys in record order, `last_error` left out when there is none.
std::string writer_stats_text(const IndexWriterStats& stats);
// Every top-level key may be missing; the counters of `last_cycle` and
// `cumulative` may not. A key given twice anywhere, a wrong type or a
// document that is not an object gives none.
std::optional<IndexWriterStats> writer_stats_parse(std::string_view text);
// None when the file is missing, unreadable (or past the home document
// bound) or does not parse. Nothing is repaired.
std::optional<IndexWriterStats> read_writer_stats(const Path& path);
// Creates the directory and replaces the file atomically; every failure is
// dropped and the previous file stays.
void write_writer_stats(const IndexWriterStats& stats, const Path& path);

void counters_add(CycleCounters& into, const CycleCounters& add);

}  // namespace vyn::store
