// This node's id when it has one, and the subnet registry files it holds
// (`<identity>/registry/<subnet>.json`, written by the registry host) read into
// one map: shared by the many callers that look at every subnet (lifecycle,
// notification fan-out, the live host, shell wake, ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/store/io_error.hpp"

namespace vyn::store {

// The node id (64 lower-case hex characters) from the node key file, or the
// empty text when there is no usable key. Never creates a key.
std::string local_node_id_or_empty();
std::string local_node_id_or_empty_at(const std::filesystem::path& node_key_path);

std::filesystem::path registry_dir_path_in(const std::filesystem::path& home);  // <home>/identity/registry
store::IoResult<std::filesystem::path> registry_dir_path();

// Calls `visit(subnet, text)` for every readable `<subnet>.json` directly in
// `dir`, in listing order: only the exact extension "json" counts, and a stem
// that is not UTF-8 is skipped. A directory that cannot be listed gives no call.
void registry_files_each(const std::filesystem::path& dir,
                         const std::function<void(std::string subnet, std::string text)>& visit);

// The registry map, subnet name to document, ordered by name. Files that do
// not parse (`parse` gives nothing) are skipped; a later file with the same
// stem replaces an earlier one. Never fails and reports nothing.
template <class Document>
std::map<std::string, Document> registry_file_read(
    const std::filesystem::path& dir, const std::function<std::optional<Document>(std::string_view)>& parse) {
    std::map<std::string, Document> out;
    registry_files_each(dir, [&](std::string subnet, std::string text) {
        if (auto doc = parse(text)) out.insert_or_assign(std::move(subnet), std::move(*doc));
    });
    return out;
}

// ---- Writing the registry directory ----

// A subnet name becomes a file name only when it is one safe segment: not
// empty, ".", ".." or a device name, and free of "/", "\\" and control
// characters. A name from an older store or a peer that fails is never joined.
bool registry_subnet_name_ok(std::string_view subnet);
// "<dir>/<subnet>.json", or none when the name fails the rule above.
std::optional<std::filesystem::path> registry_subnet_file(const std::filesystem::path& dir,
                                                          std::string_view subnet);
// The line for a subnet whose name cannot be a file name.
std::string registry_unsafe_subnet_line(std::string_view subnet);

// The path with its extension replaced by "json.tmp": "lab.json" gives
// "lab.json.tmp", "heard.meta" gives "heard.json.tmp".
std::filesystem::path registry_temp_path(const std::filesystem::path& path);

// Writes the bytes to the temporary path (0600), then renames it over `path`,
// at most 5 attempts with 20, 40, 80 and 160 ms of sleep between them. A
// write that fails tries no rename; a rename that keeps failing gives its last
// error and leaves the temporary file in place.
IoResult<void> registry_file_write(const std::filesystem::path& path, std::string_view bytes);
// The same, sleeping through `sleep` (tests count the pauses).
IoResult<void> registry_file_write_with(const std::filesystem::path& path, std::string_view bytes,
                                        const std::function<void(std::chrono::milliseconds)>& sleep);

// "heard.meta": node id to the wall-clock milliseconds it was last heard, a
// pretty JSON object written by the brain's registry host and never read back
// by it. The reader gives an empty map for a missing or bad file and skips
// entries that are not unsigned numbers.
std::filesystem::path heard_meta_path(const std::filesystem::path& dir);
std::string heard_meta_text(const std::vector<std::pair<std::string, std::uint64_t>>& heard);
std::map<std::string, std::uint64_t> heard_meta_read(const std::filesystem::path& dir);

// "refused-by.meta": node id to the wall-clock milliseconds at which that peer
// last refused this node at the membership proofs (it closed the dial with the
// proof refusal, or a connection with the no-longer-a-member close), a JSON
// object written by the daemon's network host and read by the views, which
// show that peer as refusing this node and none of its endpoints online. A
// peer that admits this node again is taken out. The reader gives an empty map
// for a missing or bad file, and takes only entries keyed by 64 lower-case hex
// digits with unsigned numbers, at most limits::refused_by_nodes of them.
std::filesystem::path refused_meta_path(const std::filesystem::path& dir);
std::map<std::string, std::uint64_t> refused_meta_parse(std::string_view text);
std::map<std::string, std::uint64_t> refused_meta_read(const std::filesystem::path& dir);
// Under "refused-by.meta.lock": reads the file, sets (at `ms`) or takes out
// the node, and writes it back when that changed anything, keeping the
// limits::refused_by_nodes latest.
IoResult<void> refused_meta_note(const std::filesystem::path& dir, std::string_view node, bool refused,
                                 std::uint64_t ms);

// "departed.meta": node id to the wall-clock milliseconds at which that peer
// said goodbye as it stopped (its connection closed with the node's goodbye),
// in refused-by.meta's form and bound (limits::departed_nodes), written by the
// daemon's network host and read with the registry files: the rows of a node
// departed show Offline, and no route dials it. A peer that connects again is
// taken out.
std::filesystem::path departed_meta_path(const std::filesystem::path& dir);
std::map<std::string, std::uint64_t> departed_meta_read(const std::filesystem::path& dir);
IoResult<void> departed_meta_note(const std::filesystem::path& dir, std::string_view node, bool departed,
                                  std::uint64_t ms);

// "offline.meta": node id to the wall-clock milliseconds at which the running
// daemon learnt that peer is offline without a goodbye (killed, its power
// lost): no connection to it is held and the daemon's dial to it went
// unanswered. In departed.meta's form, bound by limits::offline_nodes. Its
// rows read Offline as a departed node's do, but only for this run of the
// daemon, which clears the file as it starts: the peer may come back at any
// time, and it is taken out as soon as it connects.
std::filesystem::path offline_meta_path(const std::filesystem::path& dir);
std::map<std::string, std::uint64_t> offline_meta_read(const std::filesystem::path& dir);
IoResult<void> offline_meta_note(const std::filesystem::path& dir, std::string_view node, bool offline,
                                 std::uint64_t ms);
// Takes every node out (a daemon's start: what an earlier run knew is stale).
IoResult<void> offline_meta_clear(const std::filesystem::path& dir);

// "repair-evict.meta": the sorted JSON array of node ids a rekey left for the
// brain to drop. Adding and taking hold "repair-evict.meta.lock" beside it from
// the read to the write or removal, so a sweep in the daemon and a pass in the
// brain never lose each other's ids.
std::filesystem::path repair_evict_meta_path(const std::filesystem::path& dir);
// The ids of a text; anything that is not an array of texts reads as none.
std::set<std::string> repair_evict_parse(std::string_view text);
std::string repair_evict_text(const std::set<std::string>& ids);
// Reads the file (absent or bad: empty), adds the ids and writes it back.
IoResult<void> repair_evict_add(const std::filesystem::path& dir, const std::set<std::string>& ids);
// Reads and removes the file; none when it cannot be read (absent included).
// Bad content is consumed too, and gives an empty set.
std::optional<std::set<std::string>> repair_evict_take(const std::filesystem::path& dir);

}  // namespace vyn::store
