/*
 * Loads the per-subnet registry files of a directory into one in-memory snapshot, then corrects it
 * with what is known about each node. One unusable file costs only its own subnet; the scan
 * carries on with the rest. The public readers share the file scan, which already marks departed
 * nodes offline, and differ in which further corrections they add. Those corrections either set
 * rows to Offline or remove rows and labels, and they change the snapshot, not the registry files.
 */
#include "vyn/net/registry/roster_snapshot.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "vyn/net/registry/registry_merge.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/store/unusable_note.hpp"

namespace vyn::net::registry {

namespace {

RosterSnapshot roster_snapshot_read_files(const std::filesystem::path& dir) {
    auto outer = store::roster_wait_begin("roster.snapshots", "none");
    RosterSnapshot out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    // A directory that cannot be opened gives an empty snapshot and no error to the caller; the
    // reason goes only to the wait record.
    if (ec) {
        outer.finish(fmt::format("outcome=read_dir_error snapshots=0 error={}", ec.message()));
        return out;
    }
    // The error_code form of increment does not throw on a file system error. Such an error ends
    // the scan and keeps the snapshots read so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        // The file name without its extension is the subnet's key, so a name that is not UTF-8 is
        // skipped before it can reach the map or the messages.
        const auto subnet = path.stem().string();
        if (!proto::is_valid_utf8(subnet)) continue;

        auto read_stage = store::roster_wait_begin("roster.snapshot_read", "none");
        read_stage.line(fmt::format("subnet={}", subnet));
        auto text = store::read_document(path);
        if (!text) {
            read_stage.finish(fmt::format("outcome=read_error error={}", text.error().message()));
            // A file can disappear between the listing and the read, so a missing file is passed
            // over quietly; other read errors leave a note.
            if (text.error() != std::errc::no_such_file_or_directory)
                store::note_unusable_once(
                    path, fmt::format("REGISTRY_SNAPSHOT_UNUSABLE: cannot read {}: {} — subnet {} shows no nodes",
                                      path.string(), store::IoError::system(text.error()).text(), subnet));
            continue;
        }
        read_stage.finish(fmt::format("outcome=read bytes={}", text->size()));

        auto parse_stage = store::roster_wait_begin("roster.snapshot_parse", "none");
        auto registry = subnet_registry_from_text(*text);
        // Text that does not parse leaves the subnet out altogether, so callers see no entry for
        // it, not an empty registry.
        if (!registry) {
            parse_stage.finish(fmt::format("outcome=parse_error error={}", registry.error().text()));
            continue;
        }
        parse_stage.finish("outcome=parsed");
        out.insert_or_assign(subnet, std::move(*registry));
    }
    outer.finish(fmt::format("outcome=returned snapshots={} producer=scan_complete", out.size()));
    // A node that said goodbye as it stopped holds no endpoint live, whatever
    // its last rows said, until it connects again.
    if (!out.empty()) (void)roster_snapshot_mark_refused(out, store::departed_meta_read(dir));
    return out;
}

}  // namespace

// Adds the nodes known to be offline to the departed ones the scan has marked. Both steps only
// ever set Offline, so their order does not affect the result.
RosterSnapshot roster_snapshot_read(const std::filesystem::path& dir) {
    auto out = roster_snapshot_read_files(dir);
    // Nor does one the daemon knows is offline without a goodbye (killed: its
    // connection ended and a dial since went unanswered), until it connects.
    if (!out.empty()) (void)roster_snapshot_mark_refused(out, store::offline_meta_read(dir));
    return out;
}

// Starts from the file scan, not from roster_snapshot_read, so the marks from offline_meta_read
// are not applied here. Departed and refused nodes are still marked.
RosterSnapshot roster_snapshot_read_with_offline(const std::filesystem::path& dir,
                                                 const store::RosterStore& roster) {
    auto snapshot = roster_snapshot_read_files(dir);
    (void)roster_snapshot_drop_tombstoned(snapshot, roster);
    (void)roster_snapshot_mark_refused(snapshot, store::refused_meta_read(dir));
    return snapshot;
}

// Matches tombstones by subnet as well as by node, so a node removed from one subnet keeps its
// rows in another. The result adds removed rows and removed labels: two rows and one label give 3.
std::size_t registry_drop_tombstoned(SubnetRegistry& registry, std::string_view subnet,
                                     const store::RosterStore& roster) {
    // The set holds views into the roster's strings, which is enough because it is used only
    // within this call.
    std::set<std::string_view> gone;
    for (const auto& t : roster.tombstones)
        if (t.subnet == subnet) gone.insert(t.pubkey_hex);
    if (gone.empty()) return 0;
    auto tombstoned = [&](std::string_view node) { return gone.contains(node); };
    const std::size_t rows = registry_remove_instances(
        registry, [&](std::string_view, const Instance& instance) { return tombstoned(instance.node); });
    return rows + registry_remove_node_labels(registry, tombstoned);
}

std::size_t roster_snapshot_drop_tombstoned(RosterSnapshot& snapshot, const store::RosterStore& roster) {
    std::size_t removed = 0;
    for (auto& [subnet, registry] : snapshot)
        removed += registry_drop_tombstoned(registry, subnet, roster);
    return removed;
}

// Only the keys of `refused` matter here; the numbers stored with them are not read. Rows already
// Offline are not counted, so a refused node with two Active rows and one Offline row adds 2.
std::size_t roster_snapshot_mark_refused(RosterSnapshot& snapshot,
                                         const std::map<std::string, std::uint64_t>& refused) {
    if (refused.empty()) return 0;
    std::size_t changed = 0;
    for (auto& [subnet, registry] : snapshot)
        for (auto& [id, instances] : registry.by_id)
            for (auto& instance : instances)
                if (instance.status != Status::Offline && refused.contains(instance.node)) {
                    instance.status = Status::Offline;
                    ++changed;
                }
    return changed;
}

// Applies all the corrections: departed and offline marks from roster_snapshot_read, then removal
// of tombstoned nodes, then refused marks on the rows that remain.
RosterSnapshot roster_snapshot_read_members(const std::filesystem::path& dir,
                                            const store::RosterStore& roster) {
    auto snapshot = roster_snapshot_read(dir);
    (void)roster_snapshot_drop_tombstoned(snapshot, roster);
    (void)roster_snapshot_mark_refused(snapshot, store::refused_meta_read(dir));
    return snapshot;
}

}  // namespace vyn::net::registry
