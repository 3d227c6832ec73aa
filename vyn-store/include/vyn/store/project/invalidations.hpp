// Invalidation records: any process tells the brain's project index writer
// that part of the index may be stale by dropping one small JSON file into
// index/invalidations; the writer drains them all and rebuilds what their
// summary names. Writers take no lock: every record has a name of its own.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

// Global: anything may have changed (project branches moved). Endpoint: this
// endpoint's projects may have changed, and with `cwd` that directory's too.
struct InvalScope {
    enum class Kind { Global, Endpoint } kind = Kind::Global;
    std::string id;                  // Endpoint only
    std::optional<std::string> cwd;  // Endpoint only

    static InvalScope global() { return {}; }
    static InvalScope endpoint(std::string id, std::optional<std::string> cwd = std::nullopt) {
        return InvalScope{Kind::Endpoint, std::move(id), std::move(cwd)};
    }
    friend bool operator==(const InvalScope&, const InvalScope&) = default;
};

// What a drain asks the writer to rebuild; `cwds` are as written, not normalised.
struct InvalSummary {
    std::set<std::string> endpoint_ids;
    std::set<std::string> cwds;
    bool global = false;
    friend bool operator==(const InvalSummary&, const InvalSummary&) = default;
};

// index/invalidations under the home.
IoResult<Path> invalidations_dir();
Path invalidations_dir_under(const Path& home);
// Where a record is written before it is renamed into `dir`: the sibling
// "<dir name>.tmp". A drain never looks there, so it never meets a record
// half-written, and a writer that dies mid-write leaves nothing pending.
Path invalidations_staging_dir(const Path& dir);

// The compact record text: {"scope":"global"} or {"scope":"endpoint","id":..,"cwd":..};
// kind illegal_byte_sequence for text that is not UTF-8.
IoResult<std::string> inval_scope_encode(const InvalScope& scope);
// None for a record that is not JSON, has no known `scope`, or an endpoint record without `id`.
std::optional<InvalScope> inval_scope_decode(std::string_view text);

// "<wall-clock ns>-<pid>-<sequence>.json": the sequence is per process, so no
// two records of any processes share a name.
std::string projinval_file_name();

// Writes one record whole into `dir` (made with its staging sibling, 0700).
IoResult<void> projinval_write(const Path& dir, const InvalScope& scope);
// projinval_write into invalidations_dir(); best effort, never fails its caller.
void projinval_record(const InvalScope& scope);
// True when `dir` can be listed and holds any entry at all.
bool projinval_pending(const Path& dir);
// Reads and deletes every file of `dir`, unreadable and unparsable ones
// included; returns the scopes that parsed, in listing order.
std::vector<InvalScope> projinval_drain(const Path& dir);
InvalSummary projinval_summarize(const std::vector<InvalScope>& scopes);

inline InvalSummary inval_summary_new() {
    return {};
}
inline bool inval_summary_is_empty(const InvalSummary& s) {
    return !s.global && s.endpoint_ids.empty() && s.cwds.empty();
}

}  // namespace vyn::store
