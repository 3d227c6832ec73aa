#pragma once
// Whether an endpoint, or a process a record names, is still alive: the status
// word and pid of "info.json" read loosely (any record with those keys), the
// online, unbound and present tests, and process liveness by pid and start stamp.
// Read by the command line, the api verbs, the broker, the agents registry's
// prune and the shell and custody records. Nothing here writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vyn/sys/process.hpp"

namespace vyn::store {

// "info.json" as a plain JSON document, after up to five immediate attempts.
struct InfoValue {
    enum class Kind { Document, Absent, Corrupt } kind = Kind::Absent;
    nlohmann::json document;  // Document only
};
// Absent: the file does not exist, or no attempt read it and none saw bad content.
// Corrupt: no attempt parsed it and at least one read content that did not parse.
InfoValue info_value_read(const std::filesystem::path& endpoint_dir);

// The record's string "status"; none when absent, corrupt or not a string.
std::optional<std::string> endpoint_status_text(const std::filesystem::path& endpoint_dir);
// The same of a record already read.
std::optional<std::string> info_status_of(const InfoValue& info);
// No record: online. A corrupt one: not. A status word decides alone ("online"
// exactly); without one the recorded pid must be a running process; with neither,
// online.
bool endpoint_is_online(const std::filesystem::path& endpoint_dir);
// The same test on a record already read.
bool endpoint_is_online_by(const InfoValue& info);
bool endpoint_is_unbound(const std::filesystem::path& endpoint_dir);
// Online or unbound by its record's status word; with no status word, whether the
// caller's pid runs. The record is looked for in the endpoint's directory under the
// root (a nested id inside its own parent's); an id that breaks the endpoint-id rule
// has no directory, since ids read from a database are not trusted as path segments.
bool endpoint_is_present(std::string_view id, std::uint32_t pid, const std::filesystem::path& endpoint_root);
// The agents registry's name for the same test.
inline bool endpoint_is_live(std::string_view id, std::uint32_t pid,
                             const std::filesystem::path& endpoint_root) {
    return endpoint_is_present(id, pid, endpoint_root);
}

// A process exists with that id (0 and ids past INT32_MAX never do).
bool process_exists(std::uint32_t pid);

using ProcessLiveness = sys::ProcessLiveness;
// Unknown without a pid; Gone when no process has it, or one started at another
// time than the recorded stamp; Alive otherwise. Only Gone proves a process ended.
ProcessLiveness process_liveness(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start_stamp);

// The few facts of a record that delivery needs, from a document that parses.
struct InfoFacts {
    std::optional<std::string> status;  // "online", "unbound", ... when textual
    std::optional<std::uint32_t> pid;
    std::optional<bool> controllable;
};
std::optional<InfoFacts> info_facts_read(const std::filesystem::path& endpoint_dir);
std::optional<InfoFacts> info_facts_of(const InfoValue& info);

// The endpoint's readiness marker "ready" exists and it is online.
bool perch_is_live_in(const std::filesystem::path& endpoint_root, std::string_view id);
// The same test in the endpoint's directory, its record already read.
bool perch_is_live_by(const std::filesystem::path& endpoint_dir, const InfoValue& info);

}  // namespace vyn::store
