/*
 * Turns endpoint ids into directories and reads or writes the small marker files kept there. The
 * spelling of an id decides its place: a plain id sits directly under the root, a worker or psyche
 * id under its parent's "nested" folder. Ids are validated before they become path components. The
 * walkers go the other way, from a folder listing back to directories that hold info.json, and
 * keep nothing between calls.
 */
#include "vyn/store/endpoint_dir.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view psyche_suffix = "-psyche";

// The position of the worker's "-w" when the id has the worker form.
std::optional<std::size_t> worker_split(std::string_view id) {
    // The last "-w" counts: "a-w1-w2" splits at 4, so its parent is "a-w1", while "a-w1-web" is no
    // worker because "eb" is not digits. A match at 0 would leave an empty parent and is refused.
    auto at = id.rfind("-w");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view digits = id.substr(at + 2);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return at;
}

// From the type the directory's listing gave, where the file system gives
// one (no look at the entry itself: walks of the endpoint folder run every
// few seconds); a link is never taken for a directory.
bool is_real_dir(const fs::directory_entry& e) {
    std::error_code ec;
    // is_directory follows links, so the link test has to come first. An error in either test
    // means "not a directory".
    if (e.is_symlink(ec) || ec) return false;
    return e.is_directory(ec) && !ec;
}

bool holds_file(const Path& dir, const char* name) {
    std::error_code ec;
    // Follows links, so a link to a regular file counts as held; an error reads as "not held".
    return fs::is_regular_file(dir / name, ec);
}

// Calls `visit` for each entry of a directory; false when it cannot be read.
template <class F>
bool for_each_entry(const Path& dir, F&& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Only a failure to open the directory gives false, which lets callers tell it from an empty
    // one.
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        visit(*it);
    }
    return true;
}

// An error from endpoint_dir is passed on unchanged, and `name` is joined only onto a directory
// built from a checked id.
template <class F>
IoResult<Path> in_endpoint_dir(std::string_view id, std::optional<std::string_view> parent, F&& name) {
    auto dir = endpoint_dir(id, parent);
    if (!dir) return dir;
    return *dir / name;
}

}  // namespace

Path join_endpoint_root(const Path& base) {
    return endpoint_root_dir_in(base);
}

bool is_worker_id(std::string_view id) {
    return worker_split(id).has_value();
}

// The worker test runs first, and the ending decides: "x-psyche-w3" is a Worker, "x-w3-psyche" a
// Psyche. A bare "-psyche" has nothing before the suffix and stays TopLevel.
NestedKind nested_kind(std::string_view id) {
    if (is_worker_id(id)) return NestedKind::Worker;
    if (id.size() > psyche_suffix.size() && id.ends_with(psyche_suffix)) return NestedKind::Psyche;
    return NestedKind::TopLevel;
}

bool is_nested_kind(NestedKind kind) {
    return kind != NestedKind::TopLevel;
}

std::optional<std::string> nested_parent_id(std::string_view id, NestedKind kind) {
    switch (kind) {
        case NestedKind::TopLevel:
            return std::nullopt;
        case NestedKind::Psyche:
            // The kind comes from the caller and may not fit the id, so the suffix is tested again
            // before it is cut off.
            if (!id.ends_with(psyche_suffix)) return std::nullopt;
            return std::string(id.substr(0, id.size() - psyche_suffix.size()));
        case NestedKind::Worker:
            if (auto at = worker_split(id)) return std::string(id.substr(0, *at));
            return std::nullopt;
    }
    return std::nullopt;
}

IoResult<void> check_endpoint_id(std::string_view id) {
    if (auto ok = proto::validate_endpoint_id(id); !ok) {
        return std::unexpected(IoError::with_text(std::errc::invalid_argument,
                                                  fmt::format("invalid endpoint id: {}", ok.error().text())));
    }
    return {};
}

// A given parent wins over the one spelled in the id, but is ignored for a top-level id. With
// valid ids, "a-w2" gives root/a/nested/a-w2, and with parent "b" root/b/nested/a-w2. Nesting
// never goes deeper: "a-w1-w2" lands in root/a-w1/nested.
IoResult<Path> endpoint_dir_in(const Path& root, std::string_view id,
                               std::optional<std::string_view> parent) {
    if (auto ok = check_endpoint_id(id); !ok) return std::unexpected(ok.error());
    NestedKind kind = nested_kind(id);
    if (kind == NestedKind::TopLevel) return root / std::string(id);
    std::string parent_id = parent ? std::string(*parent) : nested_parent_id(id, kind).value_or("");
    // The parent becomes a path component as well, so it must pass the same check as the id.
    if (auto ok = check_endpoint_id(parent_id); !ok) return std::unexpected(ok.error());
    return root / parent_id / "nested" / std::string(id);
}

IoResult<Path> endpoint_dir(std::string_view id, std::optional<std::string_view> parent) {
    auto root = endpoint_root_dir();
    if (!root) return root;
    return endpoint_dir_in(*root, id, parent);
}

// This helper and those after it only build a path; success says nothing about whether the file
// exists.
IoResult<Path> endpoint_info_path(std::string_view id, std::optional<std::string_view> parent) {
    return in_endpoint_dir(id, parent, "info.json");
}
IoResult<Path> endpoint_ready_path(std::string_view id, std::optional<std::string_view> parent) {
    return in_endpoint_dir(id, parent, "ready");
}
IoResult<Path> endpoint_spool_db_path(std::string_view id, std::optional<std::string_view> parent) {
    return in_endpoint_dir(id, parent, "spool.db");
}
IoResult<Path> endpoint_idle_marker_path(std::string_view id, std::optional<std::string_view> parent) {
    return in_endpoint_dir(id, parent, ".idle");
}
IoResult<Path> endpoint_echo_edge_path(std::string_view id, std::optional<std::string_view> parent) {
    return in_endpoint_dir(id, parent, ".echo-edge");
}
IoResult<Path> endpoint_more_done_path(std::string_view id, std::optional<std::string_view> parent) {
    return in_endpoint_dir(id, parent, ".more-done");
}
Path info_json_in(const Path& dir) {
    return dir / "info.json";
}
Path ready_marker_in(const Path& dir) {
    return dir / "ready";
}

// The owner id is used flat, without the "nested" level, so worker "a-w1" gets base/a-w1/shells.
IoResult<Path> shells_dir_in(const Path& base, std::string_view owner_id) {
    if (auto ok = check_endpoint_id(owner_id); !ok) return std::unexpected(ok.error());
    return base / std::string(owner_id) / "shells";
}

IoResult<Path> shell_entry_path(const Path& base, std::string_view owner_id, std::string_view entry_name) {
    // Refuses names that would step out of the shells folder or end early at a NUL. The length 2
    // is needed because a view made from the literal alone would stop before the NUL.
    if (entry_name.empty() || entry_name == "." || entry_name == ".." ||
        entry_name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::unexpected(IoError::with_text(std::errc::invalid_argument,
                                                  "shell entry name must be a single safe path segment"));
    }
    auto dir = shells_dir_in(base, owner_id);
    if (!dir) return dir;
    return *dir / std::string(entry_name);
}

// Only the marker's presence counts, not its content. A failed look at it reads as busy.
bool is_idle_in(const Path& dir) {
    auto kind = sys::entry_kind(dir / ".idle", true);
    return kind && *kind != sys::EntryKind::Missing;
}

std::string_view activity_word(const Path& dir) {
    return is_idle_in(dir) ? "idle" : "busy";
}

// The ".idle" marker decides the state; ".activity" only adds the time, and only when its word
// agrees. With the marker present, "idle 1700" gives idle since 1700, while "busy 1700" gives idle
// with no time.
EndpointActivity endpoint_activity(const Path& dir) {
    EndpointActivity out{is_idle_in(dir), std::nullopt};
    std::string content = sys::read_file(dir / ".activity").value_or("");
    if (!proto::is_valid_utf8(content)) return out;
    std::string_view line = proto::trim_unicode_white_space(content);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return out;
    bool says_idle = line.substr(0, space) == "idle";
    if (says_idle != out.idle) return out;
    out.since_ms = text::parse_u64(proto::trim_unicode_white_space(line.substr(space + 1)));
    return out;
}

// Leaves the ".idle" marker alone, so the two files can disagree for a while; endpoint_activity
// then drops the time. A failed write is ignored.
void write_activity(const Path& dir, bool idle, std::uint64_t ms) {
    (void)sys::write_file(dir / ".activity", fmt::format("{} {}", idle ? "idle" : "busy", ms), 0600);
}

// The first text stays until take_boundary_echo removes the file; later texts are dropped
// silently.
void leave_boundary_echo(const Path& dir, std::string_view text) {
    // Creating exclusively keeps an earlier text even when two writers race.
    auto fd = sys::create_exclusive(dir / ".boundary-echo", 0600);
    if (fd) (void)sys::write_all(*fd, text);
}

// Hands a text out once by removing the file after reading it. A blank text is removed too, but
// gives nothing.
std::optional<std::string> take_boundary_echo(const Path& dir) {
    Path file = dir / ".boundary-echo";
    auto content = sys::read_file(file);
    if (!content || !proto::is_valid_utf8(*content)) return std::nullopt;
    (void)sys::remove_file(file);
    std::string_view trimmed = proto::trim_unicode_white_space(*content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> take_endpoint_boundary_echo(std::string_view id,
                                                       std::optional<std::string_view> parent) {
    auto dir = endpoint_dir(id, parent);
    if (!dir) return std::nullopt;
    return take_boundary_echo(*dir);
}

// When `enter` refuses a top directory, its nested ones are skipped with it. A top directory
// without info.json is not visited itself, yet its nested children still are.
void for_each_endpoint_dir(const Path& root, const std::function<bool(const Path& top)>& enter,
                           const std::function<void(const Path& dir)>& visit) {
    for_each_entry(root, [&](const fs::directory_entry& top) {
        if (!is_real_dir(top) || !enter(top.path())) return;
        if (holds_file(top.path(), "info.json")) visit(top.path());
        for_each_entry(top.path() / "nested", [&](const fs::directory_entry& child) {
            if (is_real_dir(child) && holds_file(child.path(), "info.json")) visit(child.path());
        });
    });
}

// The order is that of the directory listing, not sorted.
std::vector<Path> list_endpoint_dirs(const Path& root) {
    std::vector<Path> out;
    for_each_endpoint_dir(root, [](const Path&) { return true; }, [&](const Path& dir) { out.push_back(dir); });
    return out;
}

// Returns nullopt when the folder cannot be opened and an empty list when it holds no endpoints.
// The ids are sorted because a listing has no fixed order.
std::optional<std::vector<std::string>> try_endpoint_ids_in(const Path& dir) {
    std::vector<std::string> ids;
    bool readable = for_each_entry(dir, [&](const fs::directory_entry& e) {
        std::string name = e.path().filename().string();
        if (is_real_dir(e) && holds_file(e.path(), "info.json") && proto::is_valid_utf8(name)) {
            ids.push_back(std::move(name));
        }
    });
    if (!readable) return std::nullopt;
    std::sort(ids.begin(), ids.end());
    return ids;
}

// For callers to whom an unreadable folder and an empty one are the same.
std::vector<std::string> endpoint_ids_in(const Path& dir) {
    return try_endpoint_ids_in(dir).value_or(std::vector<std::string>{});
}

std::vector<std::string> endpoint_ids_stamped_in(
    const Path& dir, const std::function<void(const std::string& id, const sys::FileStamp& info)>& stamped) {
    std::vector<std::string> ids;
    (void)for_each_entry(dir, [&](const fs::directory_entry& e) {
        std::string name = e.path().filename().string();
        if (!is_real_dir(e) || !proto::is_valid_utf8(name)) return;
        // holds_file's test, with the stamp it can give.
        auto info = sys::regular_file_stamp(e.path() / "info.json");
        if (!info) return;
        // Must run before the name is moved into `ids`. The callback sees listing order; only the
        // returned ids are sorted.
        stamped(name, *info);
        ids.push_back(std::move(name));
    });
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The flag is true for a child that has psyche-custody.json but no info.json; with both files
// info.json wins, and with neither the child is left out. An invalid parent id gives an empty
// list.
std::vector<NestedChild> nested_child_dirs(const Path& root, std::string_view parent_id) {
    std::vector<NestedChild> out;
    if (!check_endpoint_id(parent_id)) return out;
    for_each_entry(root / std::string(parent_id) / "nested", [&](const fs::directory_entry& e) {
        if (!is_real_dir(e)) return;
        if (holds_file(e.path(), "info.json")) {
            out.push_back({e.path(), false});
        } else if (holds_file(e.path(), "psyche-custody.json")) {
            out.push_back({e.path(), true});
        }
    });
    std::sort(out.begin(), out.end(),
              [](const NestedChild& a, const NestedChild& b) { return a.path < b.path; });
    return out;
}

}  // namespace vyn::store
