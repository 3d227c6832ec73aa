#include "vyn/msg/roster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/info_at.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/sys/dir_at.hpp"

namespace vyn::msg {

namespace fs = std::filesystem;

namespace {

bool roster_path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// endpoint_is_online and endpoint_is_unbound decided on the record already
// read, so that a listing reads each endpoint's record once: a status word
// decides alone, else a recorded pid must run.
template <class PidAlive>
bool record_online(const store::InfoJson& record, PidAlive&& pid_alive) {
    if (record.status) return *record.status == "online";
    if (const auto* pid = std::get_if<std::uint32_t>(&record.pid.value)) return pid_alive(*pid);
    return true;
}

}  // namespace

LocalRosterRow build_roster_row(const store::Path& dir, store::InfoJson record,
                                const std::unordered_map<std::string, std::string>& addresses) {
    LocalRosterRow row;
    row.online = record_online(record, store::process_exists);
    row.unbound = record.status == "unbound";
    row.id = record.id;
    row.state = record.state;
    row.ready = roster_path_exists(store::ready_marker_in(dir));
    if (auto it = addresses.find(row.id); it != addresses.end()) row.address = it->second;
    row.info = std::move(record);
    return row;
}

namespace {

// What one endpoint directory holds, looked up from the root's descriptor.
struct Looked {
    std::optional<store::InfoJson> record;
    bool ready = false;                                 // beside a record
    std::optional<bool> idle;                           // beside a record, when asked
    sys::EntryKind file = sys::EntryKind::Missing;      // without one: what stands at info.json
};

Looked look_below(const sys::Fd& root, const std::string& name, bool with_idle) {
    Looked out;
    out.record = store::info_read_at(root, name);
    if (out.record) {
        auto ready = sys::entry_kind_at(root, name + "/ready", true);
        out.ready = ready && *ready != sys::EntryKind::Missing;
        if (with_idle) {
            auto idle = sys::entry_kind_at(root, name + "/.idle", true);
            out.idle = idle && *idle != sys::EntryKind::Missing;
        }
    } else if (auto file = sys::entry_kind_at(root, name + "/info.json", true)) {
        out.file = *file;
    }
    return out;
}

// Below this many directories one thread reads them all; above it the
// records are read by a few threads at once, each taking the next batch:
// the reads wait on the kernel's name lookups, not on each other.
constexpr std::size_t dirs_per_reader = 128;
constexpr std::size_t max_readers = 8;
constexpr std::size_t reader_batch = 16;

// `meanwhile` runs on the calling thread once the helpers read, and only when
// there are helpers: with that many directories its read is needed, and the
// caller would otherwise wait for it after the walk.
//
// Each look is made by the thread that reads it: a record is near a kilobyte,
// and a table of them all made up front would be touched page by page by the
// calling thread alone before any reader starts.
std::vector<std::unique_ptr<Looked>> look_below_all(const sys::Fd& root,
                                                    const std::vector<sys::DirEntry>& entries,
                                                    const std::function<void()>& meanwhile, bool with_idle) {
    std::vector<std::unique_ptr<Looked>> looked(entries.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (;;) {
            const std::size_t from = next.fetch_add(reader_batch);
            if (from >= entries.size()) return;
            const std::size_t to = std::min(entries.size(), from + reader_batch);
            for (std::size_t i = from; i < to; ++i)
                if (entries[i].kind == sys::EntryKind::Directory)
                    looked[i] = std::make_unique<Looked>(look_below(root, entries[i].name, with_idle));
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t readers = std::min({max_readers, cores, entries.size() / dirs_per_reader});
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < readers; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers: the caller reads what they would have
        }
    }
    // A failure of the caller's read reaches the caller once the helpers are
    // joined: a thread left joinable would end the process instead.
    std::exception_ptr failed;
    if (!helpers.empty()) {
        try {
            meanwhile();
        } catch (...) {
            failed = std::current_exception();
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    if (failed) std::rethrow_exception(failed);
    return looked;
}

}  // namespace

RosterScan roster_scan_in(const store::Path& endpoint_root, const std::function<void()>& meanwhile,
                          bool with_idle) {
    auto trace = store::roster_wait_begin("roster.enumerate", "none");
    RosterScan scan;
    // One descriptor of the root: every name below it is looked up from
    // there, and the walk reads each record once.
    auto root = sys::open_dir(endpoint_root);
    auto entries = root ? sys::dir_entries(*root) : std::unexpected(root.error());
    if (!entries) {
        trace.finish(fmt::format("outcome=read_dir_error rows=0 error={}", entries.error().message()));
        return scan;
    }
    // In name order, the rows come out in the order they are listed in, and
    // the rows, each with its whole record, need no sort.
    std::ranges::sort(*entries, {}, &sys::DirEntry::name);
    // The registry is read once for every row, not opened per endpoint.
    std::optional<std::unordered_map<std::string, std::string>> addresses;
    // A row is over a kilobyte: the rows' table is made while the helpers
    // read, so that its hundreds of fresh pages are not first touched by
    // this thread alone once they are done. Unused rows are cut off after.
    auto looked = look_below_all(
        *root, *entries,
        [&] {
            scan.rows.resize(entries->size());
            addresses = store::registry_addresses(endpoint_root);
            if (meanwhile) meanwhile();
        },
        with_idle);
    std::size_t filled = 0;
    auto place = [&](LocalRosterRow&& row) {
        if (filled < scan.rows.size())
            scan.rows[filled] = std::move(row);
        else
            scan.rows.push_back(std::move(row));
        ++filled;
    };
    // Records of one owner name the same process: it is looked for once.
    std::unordered_map<std::uint32_t, bool> alive;
    auto pid_alive = [&alive](std::uint32_t pid) {
        auto [slot, fresh] = alive.try_emplace(pid, false);
        if (fresh) slot->second = store::process_exists(pid);
        return slot->second;
    };
    scan.record_dirs.emplace();
    // A row's move may copy its record: the rows never move to grow.
    if (scan.rows.empty()) scan.rows.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        auto& entry = (*entries)[i];
        if (entry.kind != sys::EntryKind::Directory) continue;
        const bool utf8 = proto::is_valid_utf8(entry.name);
        auto& found = *looked[i];
        if (found.record) {
            auto& record = found.record;
            if (!addresses) addresses = store::registry_addresses(endpoint_root);
            if (utf8) scan.record_dirs->insert(entry.name);
            LocalRosterRow row;
            row.online = record_online(*record, pid_alive);
            row.unbound = record->status == "unbound";
            row.id = record->id;
            row.state = record->state;
            row.ready = found.ready;
            row.idle = found.idle;
            if (auto it = addresses->find(row.id); it != addresses->end()) row.address = it->second;
            row.info = std::move(*record);
            place(std::move(row));
            continue;
        }
        if (found.file == sys::EntryKind::Missing || !utf8) continue;
        if (found.file == sys::EntryKind::File) scan.record_dirs->insert(entry.name);
        LocalRosterRow corrupt;
        corrupt.id = std::move(entry.name);
        corrupt.state = "corrupt";
        place(std::move(corrupt));
    }
    scan.rows.resize(filled);
    // Sorted already unless a record's id differs from its directory's name.
    if (!std::ranges::is_sorted(scan.rows, {}, &LocalRosterRow::id))
        std::ranges::stable_sort(scan.rows, {}, &LocalRosterRow::id);
    trace.finish(fmt::format("outcome=returned rows={} producer=scan_complete", scan.rows.size()));
    return scan;
}

std::vector<LocalRosterRow> roster_enumerate_in(const store::Path& endpoint_root) {
    return roster_scan_in(endpoint_root).rows;
}

std::vector<LocalRosterRow> roster_enumerate() {
    auto root = store::endpoint_root_dir();
    if (!root) {
        auto trace = store::roster_wait_begin("roster.enumerate", "none");
        trace.finish(fmt::format("outcome=read_dir_error rows=0 error={}", root.error().text()));
        return {};
    }
    return roster_enumerate_in(*root);
}

std::vector<NestedEntry> roster_nested_in(const store::Path& endpoint_root, std::string_view parent_id) {
    auto trace = store::roster_wait_begin("roster.nested", "none");
    trace.line(fmt::format("parent={}", parent_id));
    std::vector<NestedEntry> out;
    std::optional<std::unordered_map<std::string, std::string>> addresses;
    for (const auto& child : store::nested_child_dirs(endpoint_root, parent_id)) {
        if (child.custody_only) {
            std::string name = child.path.filename().string();
            if (proto::is_valid_utf8(name)) out.emplace_back(NestedCustodyName{std::move(name)});
            continue;
        }
        if (auto record = store::info_read(child.path)) {
            if (!addresses) addresses = store::registry_addresses(endpoint_root);
            out.emplace_back(NestedRosterRow{build_roster_row(child.path, std::move(*record), *addresses), child.path});
        }
    }
    trace.finish(fmt::format("outcome=returned rows={} producer=scan_complete", out.size()));
    return out;
}

std::vector<NestedEntry> roster_nested(std::string_view parent_id) {
    auto root = store::endpoint_root_dir();
    if (!root) return {};
    return roster_nested_in(*root, parent_id);
}

}  // namespace vyn::msg
