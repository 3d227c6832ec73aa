/*
 * Runs a background loop that keeps the project index file in step with the endpoints and project
 * branches on disk. A wait ends on a new invalidation record or on the periodic timer; the records
 * are drained into a summary, and a cycle turns that summary, the branch tips and the endpoint
 * scan into a new index. The ProjectIndexWriter carries the last index, its generation and the
 * caches from one cycle to the next without a lock, so one thread must own it. A failed cycle is
 * noted in the stats file, the last index stays current, and the loop goes on.
 */
#include "vyn/store/project/index_writer.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <thread>

#include "vyn/store/context/context_store.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/name_watch.hpp"
#include "vyn/sys/thread.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/proto/tunables.hpp"

namespace vyn::store {

namespace {

// Wall-clock time, for the stamps that are stored in files. Durations are measured with the steady
// clock instead, so a clock change does not distort them.
std::uint64_t writer_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Endpoints without a project are left out and a shared project counts once: ids a, a and none
// give 1. The set holds views into `endpoints`, so the map must not change meanwhile.
std::uint64_t writer_distinct_projects(const std::map<std::string, EndpointProject>& endpoints) {
    std::set<std::string_view> ids;
    for (const auto& [id, entry] : endpoints)
        if (entry.project_id) ids.insert(*entry.project_id);
    return ids.size();
}

// Sleeps `total`, or until `stop` is raised; false once it is set.
bool writer_sleep(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
    // A zero interval still yields a moment: the loop must not spin a core.
    if (total <= std::chrono::milliseconds::zero()) total = std::chrono::milliseconds(1);
    if (stop.load()) return false;
    return !sys::stop_wait_for(stop, total);
}

// Draining deletes the record files, so the returned summary is the only copy left of what they
// said.
InvalSummary writer_drain(const ProjectIndexWriter& writer) {
    return projinval_summarize(projinval_drain(writer.paths.invalidations));
}

// The watch of the invalidations directory, made first when missing so that a
// fresh home is watched too; none when it cannot be had.
std::optional<sys::NameWatch> writer_watch_open(const ProjectIndexWriter& writer) {
    (void)create_private_dirs(writer.paths.invalidations);
    auto opened = sys::NameWatch::open_arrivals(writer.paths.invalidations);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// Waits until a record may have arrived, the stop is raised or `limit` ran out;
// false once the stop is seen. Without a watch it looks again after the poll
// interval, and tries to watch again. The time it waited goes to `waited`.
bool writer_wait(std::optional<sys::NameWatch>& watch, const ProjectIndexWriter& writer,
                 const WriterTimings& timings, std::chrono::milliseconds limit, const std::atomic<bool>& stop,
                 const sys::StopLink& link, std::chrono::milliseconds& waited) {
    if (stop.load()) return false;
    if (!watch) {
        // Sleeps a whole poll even when `limit` is shorter, so a rescan can come late: with a
        // periodic interval of 60 s and a poll of 25 s it falls at 75 s.
        if (!writer_sleep(timings.poll, stop)) return false;
        waited = timings.poll;
        // The caller looks into the directory after this returns, so a record that landed before
        // the watch was opened is still found.
        watch = writer_watch_open(writer);
        return true;
    }
    const auto started = std::chrono::steady_clock::now();
    // A periodic interval of zero gives a zero `limit`; the floor of 1 ms still makes the loop
    // pause.
    auto change = watch->wait_for(link.token(), std::max(limit, std::chrono::milliseconds(1)));
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (change && *change == sys::NameWatch::Change::Stopped) return false;
    // A failed wait or a vanished directory drops the watch, so the next call falls back to
    // polling and reopens it.
    if (!change || *change == sys::NameWatch::Change::Gone) watch.reset();
    return !stop.load();
}

// Turns a failed cycle into a stats entry, so the error ends here and the loop carries on.
void writer_cycle_logged(ProjectIndexWriter& writer, const InvalSummary& summary, bool force) {
    if (auto ran = run_index_cycle(writer, summary, force); !ran) record_cycle_failure(writer, ran.error());
}

}  // namespace

// The values are given by position and must stay in the order in which WriterPaths declares its
// members.
WriterPaths writer_paths_in(const Path& home) {
    return WriterPaths{endpoint_root_dir_in(home),        home, seed_repo_path(tracked_dir_in(home)),
                       project_index_path_in(home), stats_json_path_in(home), invalidations_dir_under(home)};
}

WriterTimings writer_timings_from_env() {
    WriterTimings timings;
    const auto ms = [](std::uint64_t v) {
        // The cap is the largest count of milliseconds that still fits a signed 64-bit count of
        // nanoseconds: 9223372036854 ms times 1000000 stays just below INT64_MAX. Without it a
        // huge setting could overflow when a clock converts the interval.
        return std::chrono::milliseconds(
            static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(v, INT64_MAX / 1000000)));
    };
    timings.poll = ms(*proto::tunable_number("VYN_PROJINDEX_POLL_MS"));
    timings.debounce = ms(*proto::tunable_number("VYN_PROJINDEX_DEBOUNCE_MS"));
    timings.periodic = ms(*proto::tunable_number("VYN_PROJINDEX_PERIODIC_MS"));
    return timings;
}

bool project_index_writer_disabled() {
    return proto::tunable_on("VYN_PROJINDEX_DISABLE");
}

ProjectIndexWriter project_index_writer_new(WriterPaths paths) {
    ProjectIndexWriter writer;
    writer.paths = std::move(paths);
    auto read = project_index_read_at(writer.paths.index_file);
    // A missing file is the normal first run. Any other read error means an index exists but
    // cannot be used, and the next publish is then counted as a repair.
    if (read) {
        writer.current = std::move(*read);
    } else if (read.error().kind != ProjectIndexReadError::Kind::Absent) {
        writer.repair_pending = true;
    }
    if (writer.current) {
        // Taking the generation from disk lets the first cycle after a restart skip the rebuild
        // when the branches have not moved.
        writer.last_generation = writer.current->source_generation;
        writer.stats.source_generation = writer.current->source_generation;
        writer.stats.generated_ms = writer.current->generated_ms;
        writer.stats.endpoints = writer.current->endpoints.size();
        writer.stats.projects = writer_distinct_projects(writer.current->endpoints);
    }
    // Holds until a cycle succeeds, since the loaded index has not been compared with the disk
    // yet.
    writer.stats.pending_refresh = true;
    return writer;
}

// Shared by cycles that published and cycles that found nothing to do. It clears the last error,
// so the stats show an error only while the latest finished cycle failed.
void record_cycle_success(ProjectIndexWriter& writer, const CycleCounters& counters, std::uint64_t now_ms,
                          std::chrono::steady_clock::duration elapsed) {
    counters_add(writer.stats.cumulative, counters);
    writer.stats.last_cycle = counters;
    writer.stats.last_run_ms = now_ms;
    writer.stats.last_duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    writer.stats.last_error.reset();
    writer.stats.pending_refresh = false;
    writer.stats.cwds = writer.cwd_cache.size();
    write_writer_stats(writer.stats, writer.paths.stats_file);
}

// Leaves the counters and the duration of the last good cycle as they were. The earlier index
// stays in use, which `stale_reads` counts once for each failure.
void record_cycle_failure(ProjectIndexWriter& writer, const std::string& error) {
    writer.stats.last_error = error;
    ++writer.stats.stale_reads;
    writer.stats.last_run_ms = writer_now_ms();
    writer.stats.pending_refresh = true;
    write_writer_stats(writer.stats, writer.paths.stats_file);
}

std::expected<CycleOutcome, std::string> run_index_cycle(ProjectIndexWriter& writer, const InvalSummary& summary,
                                                         bool force) {
    const std::uint64_t now = writer_now_ms();
    const auto started = std::chrono::steady_clock::now();
    CycleCounters counters;

    // Dropping the entry forces a new derivation for this directory even if its git file looks
    // unchanged.
    for (const std::string& cwd : summary.cwds)
        writer.cwd_cache.erase(cwd_key(Path(cwd)));

    std::optional<BranchStore> branches;
    std::vector<std::pair<std::string, std::string>> tips;
    std::error_code ec;
    // Without a seed repository the tips stay empty and the cycle goes on: endpoints can still get
    // projects from their directories.
    if (std::filesystem::exists(writer.paths.seed_repo, ec)) {
        auto opened = branch_store_open(writer.paths.seed_repo);
        if (!opened) return std::unexpected("branch store open: " + opened.error().text());
        branches = std::move(*opened);
        ++counters.branch_enumerations;
        auto listed = branch_store_branch_tips(*branches);
        if (!listed) return std::unexpected("branch enumeration: " + listed.error().text());
        tips = std::move(*listed);
    }
    const std::string generation = project_index_source_generation(tips);
    const bool changed = generation != writer.last_generation;

    // The cheap way out: it costs one branch listing at most, with no tree scan, endpoint scan or
    // derivation. Without a current index it is never taken, so a first run always builds one.
    if (!changed && !force && summary.endpoint_ids.empty() && summary.cwds.empty() && writer.current) {
        record_cycle_success(writer, counters, now, std::chrono::steady_clock::now() - started);
        return CycleOutcome{counters, false};
    }

    // Needed for partial cycles too, because the branch list and tree cache feed the context
    // projects of each endpoint derived below.
    if (auto refreshed = refresh_project_branches(tips, branches ? &*branches : nullptr, writer.project_branches,
                                                  writer.tree_cache, counters.tree_scans);
        !refreshed)
        return std::unexpected(refreshed.error());

    // A partial cycle implies that `writer.current` is set; the dereferences further down rely on
    // it.
    const bool full = force || changed || !writer.current;
    // `chosen` points into this vector, so it must stay alive and unchanged until the derivations
    // are done.
    const std::vector<ScannedEndpoint> scanned = scan_endpoints(writer.paths.endpoint_root);

    std::map<std::string, EndpointProject> endpoints;
    std::vector<const ScannedEndpoint*> chosen;
    if (full) {
        for (const ScannedEndpoint& e : scanned)
            chosen.push_back(&e);
    } else {
        // A partial cycle starts from the last index and touches only the named endpoints. With a
        // and b named and only b found by the scan, a is erased, b is derived again and an unnamed
        // c is kept as it was.
        endpoints = writer.current->endpoints;
        for (const std::string& id : summary.endpoint_ids)
            if (std::ranges::none_of(scanned, [&](const ScannedEndpoint& e) { return e.id == id; }))
                endpoints.erase(id);
        for (const ScannedEndpoint& e : scanned)
            if (summary.endpoint_ids.contains(e.id)) chosen.push_back(&e);
        // Stable, so that two directories with the same id keep their scan order and the later one
        // wins below, as in a full rebuild.
        std::ranges::stable_sort(chosen, {}, [](const ScannedEndpoint* e) { return e->id; });
    }

    // One tally, working directly on the writer's cache, serves all endpoints of the cycle. Three
    // endpoints in one unchanged directory cost at most one derivation.
    CwdLookupTally tally{writer.cwd_cache, 0, 0, 0, writer.derive};
    for (const ScannedEndpoint* e : chosen) {
        auto refs = derive_endpoint_refs(sessions_log_read(e->dir), e->cwd,
                                         context_projects_of(writer.project_branches, writer.tree_cache, e->id),
                                         writer.paths.home, tally);
        endpoints.insert_or_assign(e->id, endpoint_project_from_refs(std::move(refs), now));
    }
    counters.derivations += tally.derivations;
    writer.stats.cwd_cache_hits += tally.hits;
    writer.stats.cwd_cache_misses += tally.misses;

    std::map<std::string, CwdProject> cwds;
    // After a restart the cache is empty, so a partial cycle must carry over the directories of
    // the last index or they would vanish from the file.
    if (!full) cwds = writer.current->cwds;
    for (const auto& [key, entry] : writer.cwd_cache)
        if (!entry.id.empty()) cwds.insert_or_assign(key, CwdProject{entry.id, entry.display});

    ProjectIndex index;
    index.schema = project_index_schema;
    index.generated_ms = now;
    index.source_generation = generation;
    index.endpoints = std::move(endpoints);
    index.cwds = std::move(cwds);
    // Publishing comes before any change to the index or generation held in memory. If it fails, a
    // moved generation still differs next time and causes another full rebuild.
    if (auto published = project_index_write(writer.paths.index_file, index); !published)
        return std::unexpected("publish: " + published.error().text());

    if (writer.repair_pending) {
        ++writer.stats.repairs;
        writer.repair_pending = false;
    }
    writer.last_generation = generation;
    writer.stats.generated_ms = now;
    writer.stats.source_generation = generation;
    // The counts are read before `index` is moved away into the writer.
    writer.stats.endpoints = index.endpoints.size();
    writer.stats.projects = writer_distinct_projects(index.endpoints);
    writer.current = std::move(index);
    record_cycle_success(writer, counters, now, std::chrono::steady_clock::now() - started);
    return CycleOutcome{counters, true};
}

void project_index_writer_run(ProjectIndexWriter& writer, const WriterTimings& timings,
                              const std::atomic<bool>& stop) {
    const sys::StopLink link(stop);
    // Opened before the first drain, so a record dropped between the two still ends the first wait.
    std::optional<sys::NameWatch> watch = writer_watch_open(writer);
    write_writer_stats(writer.stats, writer.paths.stats_file);
    InvalSummary first = writer_drain(writer);
    first.global = true;
    writer_cycle_logged(writer, first, false);

    // Only the time spent waiting counts towards the periodic rescan, not cycles nor debounces.
    std::chrono::milliseconds elapsed{0};
    for (;;) {
        std::chrono::milliseconds waited{0};
        if (!writer_wait(watch, writer, timings, timings.periodic - elapsed, stop, link, waited)) return;
        elapsed += waited;
        const bool rescan = elapsed >= timings.periodic;
        // The directory itself decides, not the reason for waking. When it is empty and no rescan
        // is due, the time waited so far is kept.
        const bool pending = projinval_pending(writer.paths.invalidations);
        if (!pending && !rescan) continue;
        if (pending) {
            // Lets the rest of a burst arrive, so that many records end in one drain and one
            // cycle.
            if (!writer_sleep(timings.debounce, stop)) return;
            // Written before the cycle starts, so a reader of the stats can see that the index is
            // about to be renewed.
            writer.stats.pending_refresh = true;
            write_writer_stats(writer.stats, writer.paths.stats_file);
        }
        InvalSummary summary = writer_drain(writer);
        if (rescan) {
            elapsed = std::chrono::milliseconds::zero();
            summary.global = true;
        }
        if (inval_summary_is_empty(summary) && !rescan) continue;
        // A due rescan is passed as `force`, which rebuilds every endpoint and so catches changes
        // that left no record.
        writer_cycle_logged(writer, summary, rescan);
    }
}

void project_index_writer_main(const std::atomic<bool>& stop) {
    if (project_index_writer_disabled()) return;
    const WriterTimings timings = writer_timings_from_env();
    auto home = home_dir();
    if (!home) return;
    ProjectIndexWriter writer = project_index_writer_new(writer_paths_in(*home));
    project_index_writer_run(writer, timings, stop);
}

// The detached thread is never joined; raising the flag is the way to end it. The thread holds its
// own share of the flag, so the caller may let go of it.
void project_index_writer_start(std::shared_ptr<std::atomic<bool>> stop) {
    std::thread([stop = std::move(stop)] {
        sys::set_thread_name("projindex");
        project_index_writer_main(*stop);
    }).detach();
}

}  // namespace vyn::store
