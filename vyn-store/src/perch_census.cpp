/*
 * Walks the perch directories under a root, gives each one a verdict on whether it is in use or
 * left over, and on request removes those judged reapable. Classification is recursive and records
 * children before their parent, and both the verdict rules and the removal loop rely on that
 * order. A parent is reapable only if its direct children are, and nothing below a refused parent
 * is removed. Whatever cannot be read counts as occupied, so doubt keeps a directory in place.
 */
#include "vyn/store/perch_census.hpp"

#include "vyn/proto/utf8.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/file_lock.hpp"
#include "vyn/store/endpoint_owners.hpp"
#include "vyn/sys/remove_tree.hpp"

namespace vyn::store {

namespace {

// Tries to read a record before settling for less than a parsed one, since a file caught in the
// middle of a write may parse a moment later.
constexpr int record_attempts = 5;
constexpr std::string_view verdict_changed = "verdict changed between classification and removal — skipped";

enum class EntryType { Directory, Link, File };

struct Listed {
    Path path;
    EntryType type;
};

// The entries of a directory with their own types (links are never looked
// through); none when the listing, an entry or an entry's type cannot be read.
std::optional<std::vector<Listed>> list_entries(const Path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<Listed> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        auto status = it->symlink_status(ec);
        if (ec) return std::nullopt;
        EntryType type = EntryType::File;
        if (std::filesystem::is_symlink(status))
            type = EntryType::Link;
        else if (std::filesystem::is_directory(status))
            type = EntryType::Directory;
        out.push_back({it->path(), type});
    }
    // A failed increment can leave the iterator at its end, which skips the test inside the loop.
    // Without this one, a listing cut short would pass for a complete one.
    if (ec) return std::nullopt;
    return out;
}

// The directory entries of a directory; entries or types that cannot be read are
// left out (a root entry that vanishes mid-listing is no reason to refuse the rest).
std::optional<std::vector<Path>> child_directories(const Path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<Path> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (std::filesystem::is_directory(status) && !std::filesystem::is_symlink(status))
            out.push_back(it->path());
    }
    return out;
}

enum class RecordProbe { Parsed, Corrupt, Unreadable, Missing };

// One parsed try settles the answer at once; any other outcome is only noted and the loop goes on.
// Corrupt outranks missing: if one try read broken JSON and the rest found no file, the directory
// still counts as occupied.
RecordProbe probe_info_record(const Path& dir) {
    bool missing = false, corrupt = false;
    const Path file = dir / "info.json";
    for (int i = 0; i < record_attempts; ++i) {
        auto text = sys::read_file(file);
        if (!text) {
            if (text.error() == std::errc::no_such_file_or_directory) missing = true;
            continue;
        }
        // Text that is not UTF-8 sets neither flag, so if every try ends this way the answer is
        // Unreadable.
        if (!proto::is_valid_utf8(*text)) continue;
        if (proto::json_read<nlohmann::json>(*text)) return RecordProbe::Parsed;
        corrupt = true;
    }
    if (corrupt) return RecordProbe::Corrupt;
    if (missing) return RecordProbe::Missing;
    return RecordProbe::Unreadable;
}

bool is_child_folder(const Path& path) {
    const auto name = path.filename();
    return name == "nested" || name == "shells";
}

enum class TreeScan { Nothing, Spool, Link, Unreadable, Record };

// Searches a directory's contents with an explicit stack instead of recursion. A link, an
// unreadable directory or a record ends the search at once. A spool is only remembered, because
// one of those may still turn up and must win over it.
TreeScan scan_perch_tree(std::vector<Listed> stack) {
    bool spool = false;
    while (!stack.empty()) {
        Listed entry = std::move(stack.back());
        stack.pop_back();
        switch (entry.type) {
            case EntryType::Link:
                return TreeScan::Link;
            case EntryType::Directory: {
                // Child folders are not entered: a record inside one belongs to a child perch,
                // which gets its own entry, and would otherwise make the parent look like the
                // record's owner.
                if (is_child_folder(entry.path)) break;
                auto below = list_entries(entry.path);
                if (!below) return TreeScan::Unreadable;
                for (auto& e : *below)
                    stack.push_back(std::move(e));
                break;
            }
            case EntryType::File: {
                const auto name = entry.path.filename().string();
                if (name == "info.json") return TreeScan::Record;
                // The prefix also takes in the files SQLite keeps beside a database, such as
                // "spool.db-wal".
                if (name.starts_with("spool.db")) spool = true;
                break;
            }
        }
    }
    return spool ? TreeScan::Spool : TreeScan::Nothing;
}

enum class LockProbe { Free, Held, Unreadable };

// Tests whether someone holds the info lock without waiting for it. The file is opened for reading
// only, so a directory without a lock file is reported free and does not gain one.
LockProbe probe_info_lock(const Path& dir) {
    auto fd = sys::open_read(dir / ".info.lock");
    if (!fd)
        return fd.error() == std::errc::no_such_file_or_directory ? LockProbe::Free : LockProbe::Unreadable;
    auto lock = sys::FileLock::adopt(std::move(*fd), dir / ".info.lock", /*wait=*/false);
    return lock ? LockProbe::Free : LockProbe::Held;  // dropping the lock releases it at once
}

void classify_and_record(const Path& dir, std::uint64_t depth, std::vector<PerchCensusEntry>& out);

// Runs from the strongest sign of use to the weakest, and the first that applies decides. Entries
// for child perches are appended to out on the way, but not the one for dir itself, which
// classify_and_record adds.
PerchVerdict classify_perch_dir(const Path& dir, std::uint64_t depth, std::vector<PerchCensusEntry>& out) {
    switch (probe_info_record(dir)) {
        case RecordProbe::Parsed:
            return PerchVerdict::OccupiedRecord;
        case RecordProbe::Corrupt:
            return PerchVerdict::OccupiedCorruptRecord;
        case RecordProbe::Unreadable:
            return PerchVerdict::OccupiedUnreadableRecord;
        case RecordProbe::Missing:
            break;
    }
    auto entries = list_entries(dir);
    if (!entries) return PerchVerdict::OccupiedUnreadableDir;
    // Kept apart from ResidueReapable, so the reap pass leaves empty directories alone;
    // verdict_remedy gives the reason.
    if (entries->empty()) return PerchVerdict::ResidueEmpty;

    std::vector<Path> children;
    for (const auto& entry : *entries) {
        if (entry.type != EntryType::Directory || !is_child_folder(entry.path)) continue;
        auto below = list_entries(entry.path);
        if (!below) return PerchVerdict::OccupiedUnreadableDir;
        for (const auto& child : *below)
            if (child.type == EntryType::Directory) children.push_back(child.path);
    }
    // Directory listings come in no fixed order; sorting makes the census the same from run to
    // run.
    std::sort(children.begin(), children.end());
    for (const auto& child : children)
        classify_and_record(child, depth + 1, out);

    // The scan consumes the listing, so the children had to be collected from it before this
    // point.
    switch (scan_perch_tree(std::move(*entries))) {
        case TreeScan::Link:
            return PerchVerdict::OccupiedReparsePoint;
        case TreeScan::Unreadable:
            return PerchVerdict::OccupiedUnreadableDir;
        case TreeScan::Record:
            return PerchVerdict::OccupiedRecord;
        case TreeScan::Spool:
            return PerchVerdict::ResidueWithSpool;
        case TreeScan::Nothing:
            break;
    }
    // Asked last, when nothing else speaks for use: a held lock means a record may be about to
    // appear.
    switch (probe_info_lock(dir)) {
        case LockProbe::Unreadable:
            return PerchVerdict::OccupiedUnreadableDir;
        case LockProbe::Held:
            return PerchVerdict::OccupiedWriteInFlight;
        case LockProbe::Free:
            break;
    }
    return PerchVerdict::ResidueReapable;
}

// Settles the verdict of dir together with its descendants, then appends its entry. Everything in
// out from start onwards belongs to the tree below dir, and dir itself comes last, so a caller
// finds it at the back.
void classify_and_record(const Path& dir, std::uint64_t depth, std::vector<PerchCensusEntry>& out) {
    const std::size_t start = out.size();
    PerchVerdict verdict = classify_perch_dir(dir, depth, out);
    if (verdict == PerchVerdict::ResidueReapable) {
        for (std::size_t i = start; i < out.size(); ++i) {
            // Looking at direct children is enough, as refusal climbs one level per return: an
            // occupied grandchild has already made the child OccupiedChildHeld, which in turn
            // refuses this directory.
            if (out[i].depth == depth + 1 && out[i].verdict != PerchVerdict::ResidueReapable) {
                verdict = PerchVerdict::OccupiedChildHeld;
                break;
            }
        }
    }
    // Withdraws reapable verdicts all the way down. If dir holds a live record and a child at
    // depth + 1 was reapable, the child becomes ShieldedByRefusedParent and the reap loop passes
    // it by.
    if (verdict != PerchVerdict::ResidueReapable) {
        for (std::size_t i = start; i < out.size(); ++i)
            if (out[i].verdict == PerchVerdict::ResidueReapable)
                out[i].verdict = PerchVerdict::ShieldedByRefusedParent;
    }
    PerchCensusEntry entry;
    entry.path = dir;
    entry.id = dir.filename().string();
    entry.depth = depth;
    entry.verdict = verdict;
    out.push_back(std::move(entry));
}

}  // namespace

std::string_view verdict_name(PerchVerdict verdict) {
    switch (verdict) {
        case PerchVerdict::OccupiedRecord:
            return "OCCUPIED-RECORD";
        case PerchVerdict::OccupiedCorruptRecord:
            return "OCCUPIED-CORRUPT-RECORD";
        case PerchVerdict::OccupiedUnreadableRecord:
            return "OCCUPIED-UNREADABLE-RECORD";
        case PerchVerdict::OccupiedUnreadableDir:
            return "OCCUPIED-UNREADABLE-DIR";
        case PerchVerdict::OccupiedReparsePoint:
            return "OCCUPIED-REPARSE-POINT";
        case PerchVerdict::OccupiedWriteInFlight:
            return "OCCUPIED-WRITE-IN-FLIGHT";
        case PerchVerdict::OccupiedChildHeld:
            return "OCCUPIED-CHILD-HELD";
        case PerchVerdict::ResidueWithSpool:
            return "RESIDUE-WITH-SPOOL";
        case PerchVerdict::ResidueEmpty:
            return "RESIDUE-EMPTY";
        case PerchVerdict::ShieldedByRefusedParent:
            return "SHIELDED-BY-REFUSED-PARENT";
        case PerchVerdict::ResidueReapable:
            return "RESIDUE-REAPABLE";
    }
    return {};
}

std::optional<std::string_view> verdict_remedy(PerchVerdict verdict) {
    switch (verdict) {
        case PerchVerdict::ResidueWithSpool:
            return "holds queued mail (a spool database) — read it first (`vyn spool-audit <id>`, then `vyn "
                   "msg show "
                   "<short-id>`), and only then remove the directory by hand";
        case PerchVerdict::ResidueEmpty:
            return "empty, and an empty dir is also what a bringup owns mid-create — remove it by hand only "
                   "when no "
                   "endpoint of that id is starting";
        case PerchVerdict::ShieldedByRefusedParent:
            return "would qualify on its own, but an ancestor above it is refused — nothing under a refused "
                   "directory "
                   "is touched; resolve the parent first";
        default:
            return std::nullopt;
    }
}

// Depends on the declaration order of PerchVerdict: OccupiedChildHeld must stay the last of the
// occupied verdicts, or this answers wrongly for those placed after it.
bool is_occupied(PerchVerdict verdict) {
    return static_cast<int>(verdict) <= static_cast<int>(PerchVerdict::OccupiedChildHeld);
}

// Without reap this only reports. An unreadable root gives a census with no entries and
// tree_readable false, which callers must tell apart from an empty root.
PerchCensus perch_census_run(const Path& root, bool reap) {
    PerchCensus census;
    census.root = root;
    auto dirs = child_directories(root);
    if (!dirs) {
        census.tree_readable = false;
        return census;
    }
    // The owners index lives in the root beside the perches and is not one of them.
    std::erase_if(*dirs, [](const Path& dir) { return dir.filename() == owners_index_name; });
    std::sort(dirs->begin(), dirs->end());
    for (const auto& dir : *dirs)
        classify_and_record(dir, 0, census.entries);
    if (!reap) return census;

    const std::size_t n = census.entries.size();
    // Children precede parents here, so they are removed first. The parent's "nested" or "shells"
    // folder remains, so its second look does not find it empty and it can still be reapable.
    for (std::size_t i = 0; i < n; ++i) {
        auto& entry = census.entries[i];
        if (entry.verdict != PerchVerdict::ResidueReapable) continue;
        auto kind = sys::entry_kind(entry.path, /*follow=*/false);
        // Already gone: counted neither as removed nor as a failure.
        if (kind && *kind == sys::EntryKind::Missing) continue;
        // Looked at again right before removal: an endpoint may have started meanwhile.
        std::vector<PerchCensusEntry> again;
        classify_and_record(entry.path, entry.depth, again);
        // The last entry is the directory itself. If a child could not be removed because it came
        // into use, this second look sees it and refuses the parent too.
        if (again.back().verdict != PerchVerdict::ResidueReapable) {
            census.failures.emplace_back(entry.path, std::string(verdict_changed));
            continue;
        }
        if (auto removed = sys::remove_tree(entry.path); !removed) {
            census.failures.emplace_back(entry.path, removed.error().message());
            continue;
        }
        entry.removed = true;
    }
    return census;
}

std::size_t perch_census_count(const PerchCensus& census, PerchVerdict verdict) {
    // Removal does not change the verdict, so the count for ResidueReapable includes directories
    // that have been removed.
    return static_cast<std::size_t>(std::count_if(census.entries.begin(), census.entries.end(),
                                                  [&](const auto& e) { return e.verdict == verdict; }));
}

// The pointers lead into census.entries, so the census must outlive the result and its entries
// must not be added to or reordered meanwhile. The same holds for perch_census_removed.
std::vector<const PerchCensusEntry*> perch_census_occupied(const PerchCensus& census) {
    std::vector<const PerchCensusEntry*> out;
    for (const auto& e : census.entries)
        if (is_occupied(e.verdict)) out.push_back(&e);
    return out;
}

std::vector<const PerchCensusEntry*> perch_census_removed(const PerchCensus& census) {
    std::vector<const PerchCensusEntry*> out;
    for (const auto& e : census.entries)
        if (e.removed) out.push_back(&e);
    return out;
}

}  // namespace vyn::store
