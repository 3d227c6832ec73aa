#include "vyn/store/worker_reap.hpp"

#include <charconv>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "spool_internal.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/proto/decimal.hpp"

namespace vyn::store {

namespace {

constexpr std::string_view reaping_prefix = ".reaping-";
constexpr std::string_view removed_suffix = ".removed";
// A removal mark outlives any sender that still held the worker's address.
constexpr auto removed_mark_lifetime = std::chrono::hours(24);

// Installed in the spool of a worker about to be removed, inside the same write
// transaction that found it empty: a process that opened the spool before the
// removal can no longer add a message (or give one back) to a file that is
// about to be unlinked. On Linux the unlink does not stop it, and that message
// would be lost although its sender was told it was queued.
constexpr std::string_view close_spool_sql =
    "CREATE TRIGGER IF NOT EXISTS spool_removed_insert BEFORE INSERT ON messages "
    "BEGIN SELECT RAISE(ABORT, 'endpoint directory was removed'); END; "
    "CREATE TRIGGER IF NOT EXISTS spool_removed_unclaim BEFORE UPDATE OF delivered ON messages "
    "WHEN NEW.delivered = 0 BEGIN SELECT RAISE(ABORT, 'endpoint directory was removed'); END;";

struct Verdict {
    bool stale = false;
    bool young = false;
    bool ready = false;
};

bool keep_for(const Verdict& v, bool parent_online, std::uint64_t pending) {
    if (v.young) return true;
    if (v.stale) return false;
    return parent_online && (v.ready || pending > 0);
}

// Closes the worker's spool and moves its directory out of the way under the
// spool's write lock, re-reading the waiting count inside it; false when the
// worker turns out to be kept (or the lock cannot be had: try next pass).
bool close_and_remove(const Path& dir, const Verdict& v, bool parent_online) {
    {
        auto db = spool_open(dir);
        if (!db) return false;
        auto tx = ImmediateTransaction::begin(*db);
        if (!tx) return false;
        auto pending = spool_count_pending(*db);
        if (!pending || keep_for(v, parent_online, *pending)) return false;
        if (!db->exec(close_spool_sql)) return false;
        if (!tx->commit()) return false;
    }
    // The mark comes before the directory goes, so no writer sees the directory
    // missing without the mark.
    (void)sys::open_truncate(spool_removed_mark(dir), 0600);
    auto aside = dir.parent_path() /
                 fmt::format("{}{}-{}", reaping_prefix, dir.filename().string(), sys::current_pid());
    std::error_code ec;
    const Path& doomed = sys::rename_no_replace(dir, aside) ? aside : dir;
    std::filesystem::remove_all(doomed, ec);  // never follows links
    return !ec;
}

void sweep_leftovers(const std::filesystem::directory_entry& entry, std::filesystem::file_time_type now) {
    const auto name = entry.path().filename().string();
    std::error_code ec;
    if (name.starts_with(reaping_prefix)) {
        // A pass that died between moving a worker aside and removing it.
        std::filesystem::remove_all(entry.path(), ec);
        return;
    }
    if (name.ends_with(removed_suffix) && entry.is_regular_file(ec)) {
        auto written = entry.last_write_time(ec);
        if (!ec && now - written > removed_mark_lifetime) std::filesystem::remove(entry.path(), ec);
    }
}

}  // namespace

std::vector<std::string> reap_nested_workers(const Path& endpoint_root, std::string_view parent_id,
                                             bool parent_online, std::uint64_t max_age_secs,
                                             std::uint64_t now_secs) {
    std::vector<std::string> removed;
    auto parent_dir = endpoint_dir_in(endpoint_root, parent_id);
    if (!parent_dir) return removed;
    std::error_code ec;
    std::filesystem::directory_iterator it(*parent_dir / "nested", ec);
    if (ec) return removed;
    const auto file_now = std::filesystem::file_time_type::clock::now();
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        std::error_code kind_ec;
        if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) {
            sweep_leftovers(entry, file_now);
            continue;
        }
        if (entry.path().filename().string().starts_with(reaping_prefix)) {
            sweep_leftovers(entry, file_now);
            continue;
        }
        auto info = info_read(entry.path());
        if (!info || info->state != "worker") continue;

        Verdict v;
        v.ready = sys::entry_kind(ready_marker_in(entry.path()), false).value_or(sys::EntryKind::Missing) !=
                  sys::EntryKind::Missing;
        std::optional<std::uint64_t> age;
        if (auto started = proto::decimal_u64(info->started)) age = now_secs > *started ? now_secs - *started : 0;
        v.stale = max_age_secs > 0 && age && *age > max_age_secs;
        v.young = age && *age < reap_young_secs;
        if (v.young) continue;
        if (!v.stale && parent_online && v.ready) continue;
        if (!v.stale && parent_online) {
            // A count that fails keeps the worker for this pass: a busy spool is not an empty one.
            auto pending = spool_count_pending(entry.path());
            if (!pending || *pending > 0) continue;
        }
        if (close_and_remove(entry.path(), v, parent_online)) removed.push_back(info->id);
    }
    return removed;
}

std::vector<std::string> reap_nested_workers_home(std::string_view parent_id, bool parent_online,
                                                  std::uint64_t max_age_secs, std::uint64_t now_secs) {
    auto root = endpoint_root_dir();
    if (!root) return {};
    return reap_nested_workers(*root, parent_id, parent_online, max_age_secs, now_secs);
}

std::uint64_t reap_age_floor(std::uint64_t max_age_secs) {
    if (max_age_secs == 0) return 0;
    return std::max<std::uint64_t>(max_age_secs, 3600);
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point now) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t now_unix_secs() {
    return unix_secs_at(std::chrono::system_clock::now());
}

}  // namespace vyn::store
