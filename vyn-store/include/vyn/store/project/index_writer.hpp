// The project index writer: the one producer of project-index.json. It runs
// on a thread of the brain, waits on its invalidations directory for a new
// record (looking for one every poll interval only while the directory cannot
// be watched), drains the records after a debounce, and in each cycle derives
// again only what the
// branch generation, the invalidations and the periodic rescan ask for. After
// every start, burst and cycle it rewrites its statistics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyn/store/project/index_writer_stats.hpp"
#include "vyn/store/project/invalidations.hpp"
#include "vyn/store/project/project_derive.hpp"
#include "vyn/store/project/project_index.hpp"

namespace vyn::store {

struct WriterPaths {
    Path endpoint_root;
    Path home;
    Path seed_repo;
    Path index_file;
    Path stats_file;
    Path invalidations;
};
WriterPaths writer_paths_in(const Path& home);

struct WriterTimings {
    std::chrono::milliseconds poll{500};
    std::chrono::milliseconds debounce{250};
    std::chrono::milliseconds periodic{300000};
};
// The variable as an unsigned decimal number; the default when unset or not one.
std::uint64_t env_u64_or(const char* name, std::uint64_t fallback);
// VYN_PROJINDEX_POLL_MS, VYN_PROJINDEX_DEBOUNCE_MS, VYN_PROJINDEX_PERIODIC_MS.
WriterTimings writer_timings_from_env();
// VYN_PROJINDEX_DISABLE set at all, even empty.
bool project_index_writer_disabled();

struct ProjectIndexWriter {
    WriterPaths paths;
    std::string last_generation;
    std::vector<ProjectBranch> project_branches;
    IndexWriterStats stats;
    std::optional<ProjectIndex> current;
    CwdProjectCache cwd_cache;
    TreeScanCache tree_cache;
    bool repair_pending = false;
    CwdDeriver derive{};  // empty: project_identity_for_dir
};
// The state over the index on disk: an unusable file leaves no index and a repair pending.
ProjectIndexWriter project_index_writer_new(WriterPaths paths);

struct CycleOutcome {
    CycleCounters counters;
    bool published = false;
};
// One cycle; on success its statistics are recorded and written. The error
// is one line of text; the caller records it with record_cycle_failure.
std::expected<CycleOutcome, std::string> run_index_cycle(ProjectIndexWriter& writer, const InvalSummary& summary,
                                                         bool force);
void record_cycle_success(ProjectIndexWriter& writer, const CycleCounters& counters, std::uint64_t now_ms,
                          std::chrono::steady_clock::duration elapsed);
void record_cycle_failure(ProjectIndexWriter& writer, const std::string& error);

// The thread body over the given paths and timings; returns once `stop` is
// seen: at once when it is raised with sys::stop_raise, else at the next wake.
void project_index_writer_run(ProjectIndexWriter& writer, const WriterTimings& timings,
                              const std::atomic<bool>& stop);
// The body in the home of the environment: nothing when disabled or without a home.
void project_index_writer_main(const std::atomic<bool>& stop);
// Starts the body on a detached thread of its own.
void project_index_writer_start(std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vyn::store
