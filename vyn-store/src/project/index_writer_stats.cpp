/*
 * Stores the index writer's counters and status as one JSON document and reads them back. The
 * codec tables name the members once for both directions. Writing is best effort and reports no
 * failure to the caller, while reading gives none for a document that is missing or does not
 * decode.
 */
#include "vyn/store/project/index_writer_stats.hpp"

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::proto {

// Every counter is required, so a nested counters object that lacks one does not decode.
template <>
struct Codec<store::CycleCounters> {
    using R = store::CycleCounters;
    static constexpr auto fields = std::tuple{
        field("branch_enumerations", &R::branch_enumerations, always, required),
        field("tree_scans", &R::tree_scans, always, required),
        field("derivations", &R::derivations, always, required),
    };
};

// Members other than `last_error` are always written, but a missing one falls back to an empty
// value on reading. A new member marked the same way keeps existing files readable.
template <>
struct Codec<store::IndexWriterStats> {
    using R = store::IndexWriterStats;
    static constexpr auto fields = std::tuple{
        field("generated_ms", &R::generated_ms, always, default_empty),
        field("source_generation", &R::source_generation, always, default_empty),
        field("pending_refresh", &R::pending_refresh, always, default_empty),
        field("last_run_ms", &R::last_run_ms, always, default_empty),
        field("last_duration_ms", &R::last_duration_ms, always, default_empty),
        field("last_error", &R::last_error, omitted, default_none),
        field("endpoints", &R::endpoints, always, default_empty),
        field("projects", &R::projects, always, default_empty),
        field("cwds", &R::cwds, always, default_empty),
        field("cwd_cache_hits", &R::cwd_cache_hits, always, default_empty),
        field("cwd_cache_misses", &R::cwd_cache_misses, always, default_empty),
        field("stale_reads", &R::stale_reads, always, default_empty),
        field("repairs", &R::repairs, always, default_empty),
        field("last_cycle", &R::last_cycle, always, default_empty),
        field("cumulative", &R::cumulative, always, default_empty),
    };
};

}  // namespace vyn::proto

namespace vyn::store {

Path stats_json_path_in(const Path& home) {
    return index_dir_in(home) / "project-index-stats.json";
}

std::optional<Path> stats_json_path() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return stats_json_path_in(*home);
}

std::string writer_stats_text(const IndexWriterStats& stats) {
    try {
        // dump() throws on a string that is not valid UTF-8, and `last_error` can carry text taken
        // from the system or from file names.
        return proto::encode_record(stats).dump();
    } catch (const nlohmann::json::exception&) {
        // Only an error text that is not UTF-8 gets here: keep the record without it.
        auto copy = stats;
        copy.last_error = "(unprintable error)";
        return proto::encode_record(copy).dump();
    }
}

// Gives none for broken JSON, for JSON that is not an object, such as a bare array, and for
// members that do not decode.
std::optional<IndexWriterStats> writer_stats_parse(std::string_view text) {
    auto doc = parse_stored_json(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto stats = proto::decode_record<IndexWriterStats>(*doc);
    if (!stats) return std::nullopt;
    return std::move(*stats);
}

// A missing file and a damaged one look the same to the caller: both give none.
std::optional<IndexWriterStats> read_writer_stats(const Path& path) {
    auto text = read_document(path);
    if (!text) return std::nullopt;
    return writer_stats_parse(*text);
}

void write_writer_stats(const IndexWriterStats& stats, const Path& path) {
    // A bare file name has no parent, so no directory is made for it. If the directory cannot be
    // made, the stats are dropped and the writer's own work goes on.
    if (path.has_parent_path() && !create_private_dirs(path.parent_path())) return;
    (void)write_atomic(path, writer_stats_text(stats));
}

// A counter added to the type needs a line here as well, or its running total stays at zero while
// the figure for the last cycle moves.
void counters_add(CycleCounters& into, const CycleCounters& add) {
    into.branch_enumerations += add.branch_enumerations;
    into.tree_scans += add.tree_scans;
    into.derivations += add.derivations;
}

}  // namespace vyn::store
