// Per-endpoint directories below the home's "qavery" root: the nested kinds of
// endpoint ids (workers and psyches live inside their parent's directory), the
// names of the files the store computes there, the small marker files and the
// listings. Every id is checked with the endpoint-id rule before it becomes a
// path segment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

enum class NestedKind { TopLevel, Psyche, Worker };

Path join_endpoint_root(const Path& base);

// Worker ("<parent>-w<digits>") is tested before Psyche ("<parent>-psyche").
NestedKind nested_kind(std::string_view id);
bool is_nested_kind(NestedKind kind);
bool is_worker_id(std::string_view id);
// The parent of a nested id of the given kind; nothing for TopLevel or an id not of that form.
std::optional<std::string> nested_parent_id(std::string_view id, NestedKind kind);

// Fails with invalid_argument and "invalid endpoint id: <reason>" unless `id` obeys
// the endpoint-id rule.
IoResult<void> check_endpoint_id(std::string_view id);

// root/id for a top-level id; root/parent/nested/id for a nested one, where the
// parent is the one given or else the id's own. Both ids are checked first.
IoResult<Path> endpoint_dir_in(const Path& root, std::string_view id,
                               std::optional<std::string_view> parent = std::nullopt);
IoResult<Path> endpoint_dir(std::string_view id, std::optional<std::string_view> parent = std::nullopt);

IoResult<Path> endpoint_info_path(std::string_view id, std::optional<std::string_view> parent = std::nullopt);
IoResult<Path> endpoint_ready_path(std::string_view id,
                                   std::optional<std::string_view> parent = std::nullopt);
IoResult<Path> endpoint_spool_db_path(std::string_view id,
                                      std::optional<std::string_view> parent = std::nullopt);
IoResult<Path> endpoint_idle_marker_path(std::string_view id,
                                         std::optional<std::string_view> parent = std::nullopt);
IoResult<Path> endpoint_echo_edge_path(std::string_view id,
                                       std::optional<std::string_view> parent = std::nullopt);
IoResult<Path> endpoint_more_done_path(std::string_view id,
                                       std::optional<std::string_view> parent = std::nullopt);
Path info_json_in(const Path& dir);
Path ready_marker_in(const Path& dir);

// Shell records by owner id, without the nesting rule: base/owner/shells[/entry].
IoResult<Path> shells_dir_in(const Path& base, std::string_view owner_id);
IoResult<Path> shell_entry_path(const Path& base, std::string_view owner_id, std::string_view entry_name);

bool is_idle_in(const Path& dir);
// "idle" when the directory's ".idle" marker exists, else "busy".
std::string_view activity_word(const Path& dir);

struct EndpointActivity {
    bool idle = false;
    std::optional<std::uint64_t> since_ms;  // only when ".activity" agrees with the marker
    bool operator==(const EndpointActivity&) const = default;
};
EndpointActivity endpoint_activity(const Path& dir);
// Writes "idle <ms>" or "busy <ms>" to ".activity"; failures are ignored.
void write_activity(const Path& dir, bool idle, std::uint64_t ms);

// Leaves a one-shot text in ".boundary-echo" unless one is there; failures are ignored.
void leave_boundary_echo(const Path& dir, std::string_view text);
// Takes (reads and removes) the text left there, trimmed; nothing when missing or blank.
std::optional<std::string> take_boundary_echo(const Path& dir);
std::optional<std::string> take_endpoint_boundary_echo(std::string_view id,
                                                       std::optional<std::string_view> parent = std::nullopt);

// Every endpoint directory (holding "info.json") below root, nested ones included,
// in directory order with a parent before its children. Links are never followed.
std::vector<Path> list_endpoint_dirs(const Path& root);
// The same walk, asking of each top-level directory first whether to go into
// it: a caller that knows one unchanged since its last look passes it by.
void for_each_endpoint_dir(const Path& root, const std::function<bool(const Path& top)>& enter,
                           const std::function<void(const Path& dir)>& visit);
// The top-level endpoint ids in a directory, sorted; nothing when it cannot be read.
std::optional<std::vector<std::string>> try_endpoint_ids_in(const Path& dir);
std::vector<std::string> endpoint_ids_in(const Path& dir);
// The same walk, handing `stamped` each id with the stamp of its "info.json"
// that the look which found it took (the walk looks at each record anyway).
std::vector<std::string> endpoint_ids_stamped_in(
    const Path& dir, const std::function<void(const std::string& id, const sys::FileStamp& info)>& stamped);

struct NestedChild {
    Path path;
    bool custody_only = false;  // no "info.json", but a "psyche-custody.json"
    bool operator==(const NestedChild&) const = default;
};
// The nested children of one endpoint, sorted by path; empty for an invalid parent id.
std::vector<NestedChild> nested_child_dirs(const Path& root, std::string_view parent_id);

}  // namespace vyn::store
