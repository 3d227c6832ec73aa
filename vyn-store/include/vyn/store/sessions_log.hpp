// An endpoint's session history, "sessions.log" in its directory: one JSON line
// per session start or context reset, at most 64, oldest first. Written by
// `vyn ready` and the harness's start-up and boundary verbs; read by the
// endpoint verbs, the picker, the project index and the session resume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyn/proto/record_codec.hpp"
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

// Every readable entry in file order; an absent or unreadable file, and lines
// that do not parse, read as nothing.
std::vector<SessionEntry> sessions_log_read(const Path& endpoint_dir);
// Appends unless the last entry has the same session id (false then). The new
// entry's ordinal follows the last one; the file keeps the last 64 entries and
// is replaced whole, so readers see the old or the new history.
IoResult<bool> sessions_log_append(const Path& endpoint_dir, SessionEntry entry);
// The last n entries, in file order.
std::vector<SessionEntry> sessions_log_tail(const Path& endpoint_dir, std::size_t n);

}  // namespace vyn::store

template <>
struct vyn::proto::EnumWords<vyn::store::SessionTrigger> {
    static constexpr std::array words{
        std::pair{vyn::store::SessionTrigger::Boot, std::string_view("boot")},
        std::pair{vyn::store::SessionTrigger::Clear, std::string_view("clear")},
        std::pair{vyn::store::SessionTrigger::Compact, std::string_view("compact")}};
};

template <>
struct vyn::proto::Codec<vyn::store::SessionEntry> {
    using R = vyn::store::SessionEntry;
    static constexpr auto fields = std::tuple{
        field("ts", &R::ts),
        field("session_id", &R::session_id),
        field("trigger", &R::trigger),
        field("cwd", &R::cwd, omitted, default_none),
        field("ordinal", &R::ordinal, omitted, default_none),
        field("adapter", &R::adapter, omitted, default_none),
    };
};
