// An endpoint's session history, "sessions.log" in its directory: one JSON line
// per session start or context reset, at most 64, oldest first. Written by
// `vyn ready` and the harness's start-up and boundary verbs; read by the
// endpoint verbs, the picker, the project index and the session resume. Also
// the working-directory keys by which the project index ties endpoints to
// directories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

inline constexpr std::size_t sessions_log_max_entries = 64;

enum class SessionTrigger { Boot, Clear, Compact };

struct SessionEntry {
    std::string ts;  // now_timestamp_text
    std::string session_id;
    SessionTrigger trigger = SessionTrigger::Boot;
    std::optional<std::string> cwd;
    std::optional<std::uint64_t> ordinal;  // 0 for the first entry ever appended
    std::optional<std::string> adapter;
    bool operator==(const SessionEntry&) const = default;
};

std::string_view session_trigger_name(SessionTrigger trigger);  // "boot", "clear", "compact"

// Every readable entry in file order; an absent or unreadable file (or one
// that is not UTF-8), and lines that do not parse, read as nothing.
std::vector<SessionEntry> sessions_log_read(const Path& endpoint_dir);
// The log's file in the endpoint directory ("sessions.log"); every write
// renames a new one into place.
Path sessions_log_path_in(const Path& endpoint_dir);
// Appends unless the last entry has the same session id (false then). The new
// entry's ordinal follows the last one; the file keeps the last 64 entries and
// is replaced whole, so readers see the old or the new history. The cycle runs
// under ".sessions.lock" beside the log, so two writers never drop each
// other's line. A log that exists but cannot be read (or is not UTF-8) is
// refused with an I/O error naming it and left as it is: appending to what
// reads as empty would replace the whole history with one line.
IoResult<bool> sessions_log_append(const Path& endpoint_dir, SessionEntry entry);
// The last n entries, in file order.
std::vector<SessionEntry> sessions_log_tail(const Path& endpoint_dir, std::size_t n);
// The last n entries, each with its ordinal: an entry without one gets its
// 0-based position in the whole log. The file is not changed.
std::vector<SessionEntry> sessions_log_tail_numbered(const Path& endpoint_dir, std::size_t n);

// The ground on which the project index ties an endpoint to a working directory.
enum class ProjectLinkBasis { SessionCwd, OriginCwd, ContextRecency };
std::string_view project_link_basis_name(
    ProjectLinkBasis basis);  // "session-cwd", "origin-cwd", "context-recency"

// How working directories compare, also across peers on other platforms: the
// path as text (ill-formed bytes as U+FFFD), every backslash a slash, trailing
// slashes removed, then the full Unicode lower-casing.
std::string cwd_key(const Path& path);
// Whether a is b or lies inside it, by their keys; nothing lies inside a path
// whose key is empty.
bool cwd_within(const Path& a, const Path& b);

}  // namespace vyn::store
