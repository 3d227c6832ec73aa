/*
 * Keeps an index on disk from process id to the endpoint directories that claim it, one file per
 * claim at <index>/<pid>/<name>. A second list, by-dir/<name>, holds the pids last noted for a
 * directory, so that a changed record can drop its old claims. Writing is best effort, and lookups
 * answer only once the "complete" marker exists.
 */
#include "vyn/store/endpoint_owners.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

namespace fs = std::filesystem;

Path owners_dir(const Path& root) {
    return root / owners_index_name;
}

// Only top-level records own processes, and only those of a home's endpoint
// root are indexed: a nested record ("<parent>/nested/<id>") is never asked
// for by ancestry, and a record written anywhere else (a test's scratch
// directory) must leave nothing beside its directory.
bool is_endpoint_root(const Path& root) {
    // Only the last path component is compared, so a root under any home matches.
    return root.filename() == endpoint_root_dir_in(Path()).filename();
}

bool is_nested(const Path& endpoint_dir) {
    return !is_endpoint_root(endpoint_dir.parent_path());
}

// Sorted and free of duplicates, which owners_note needs for its binary search and its comparison
// with the old list. Pid 50 with parent 12 gives 12, 50; pid 40 with parent 40 gives one 40. Zero
// claims nothing.
std::vector<std::uint32_t> claims_of(const InfoJson& record) {
    std::vector<std::uint32_t> out;
    if (auto pid = record.pid.as_number(); pid && *pid != 0) out.push_back(*pid);
    if (record.parent_pid && *record.parent_pid != 0) out.push_back(*record.parent_pid);
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void add_claims(const Path& root, const std::string& name, const std::vector<std::uint32_t>& pids) {
    for (auto pid : pids) {
        const Path dir = owners_dir(root) / fmt::format("{}", pid);
        // One pid that fails does not stop the others. The claim file stays empty, as its name is
        // the whole content.
        if (!sys::create_dirs(dir, 0700)) continue;
        (void)sys::create_exclusive(dir / name, 0600);
    }
}

// "<pid>,<pid>" of a claims list; nothing readable is nothing.
std::vector<std::uint32_t> claims_listed(std::string_view text) {
    std::vector<std::uint32_t> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto word = text.substr(0, comma);
        std::uint32_t pid = 0;
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
        // The whole word must be a number, so "12,7x,0,50" gives 12 and 50.
        if (ec == std::errc() && end == word.data() + word.size() && pid != 0) out.push_back(pid);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

// Only adds: claims of an earlier record stay, and the by-dir list is not updated. owners_note
// does both.
void owners_add(const Path& endpoint_dir, const InfoJson& record) {
    if (is_nested(endpoint_dir)) return;
    add_claims(endpoint_dir.parent_path(), endpoint_dir.filename().string(), claims_of(record));
}

// Brings the index in line with the record. With 12, 50 listed and 12, 60 claimed now, 50 is
// forgotten, 12 and 60 are added, and the list becomes "12,60".
void owners_note(const Path& endpoint_dir, const InfoJson& record) {
    if (is_nested(endpoint_dir)) return;
    const Path root = endpoint_dir.parent_path();
    const std::string name = endpoint_dir.filename().string();
    const auto now = claims_of(record);
    const Path by_dir = owners_dir(root) / "by-dir";
    const Path list = by_dir / name;
    auto text = store::read_document(list);
    const auto before = text ? claims_listed(*text) : std::vector<std::uint32_t>{};
    for (auto pid : before) {
        if (std::ranges::binary_search(now, pid)) continue;
        owners_forget(root, pid, name);
    }
    // Done even when the list is unchanged, so a claim file that has gone missing comes back.
    add_claims(root, name, now);
    if (before == now || !sys::create_dirs(by_dir, 0700)) return;
    // Renamed over the old list: a reader sees one or the other.
    (void)write_atomic(list, fmt::format("{}", fmt::join(now, ",")));
}

// Returns nullopt when the index cannot answer, and an empty list when no claim is found for the
// pid. Callers must keep the two apart.
std::optional<std::vector<std::string>> owners_claiming(const Path& root, std::uint32_t pid) {
    if (!is_endpoint_root(root)) return std::nullopt;
    auto complete = sys::entry_kind(owners_dir(root) / "complete", false);
    if (!complete || *complete == sys::EntryKind::Missing) return std::nullopt;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(owners_dir(root) / fmt::format("{}", pid), ec), end; !ec && it != end;
         it.increment(ec))
        names.push_back(it->path().filename().string());
    std::ranges::sort(names);
    return names;
}

// The claim goes first, since the pid's folder can be removed only once its last claim is gone.
void owners_forget(const Path& root, std::uint32_t pid, std::string_view dir_name) {
    const Path dir = owners_dir(root) / fmt::format("{}", pid);
    (void)sys::remove_file(dir / std::string(dir_name));
    std::error_code ec;
    fs::remove(dir, ec);  // only when it is empty
}

// Call this only after the existing records are indexed: from then on a missing claim is reported
// as no owner.
void owners_mark_complete(const Path& root) {
    if (!is_endpoint_root(root)) return;
    if (!sys::create_dirs(owners_dir(root), 0700)) return;
    (void)sys::create_exclusive(owners_dir(root) / "complete", 0600);
}

}  // namespace vyn::store
