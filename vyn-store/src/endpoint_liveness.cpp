/*
 * Judges whether an endpoint is live from its info.json record, its ready marker and the process
 * it names. Several questions come in two forms: one reads the record, the other takes an
 * InfoValue already read, so that one read can serve several answers. A status text outweighs the
 * pid, which is consulted only where no status is given. An absent record counts as online, a
 * corrupt one does not.
 */
#include "vyn/store/endpoint_liveness.hpp"

#include <limits>

#include "vyn/proto/json_read.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

constexpr int info_read_attempts = 5;

// A JSON integer that is not negative, taken as a 32-bit process id; a larger value
// names no process (it is kept as one that cannot run, not as "no pid").
std::optional<std::uint32_t> document_pid(const nlohmann::json& doc) {
    auto it = doc.find("pid");
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    if (!it->is_number_unsigned()) return std::nullopt;  // negative
    const auto pid = it->get<std::uint64_t>();
    // 4294967296 does not fit and becomes 0; a plain cast of a larger value could name some other
    // process.
    if (pid > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(pid);
}

std::optional<std::string> document_status(const nlohmann::json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("status");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// A missing file ends the loop at once; other read errors and bad JSON each use up an attempt,
// with no pause between. A single bad parse among failed reads is enough for Corrupt, while five
// failed reads give Absent.
InfoValue info_value_read(const std::filesystem::path& endpoint_dir) {
    const auto file = info_json_in(endpoint_dir);
    bool saw_bad_content = false;
    for (int i = 0; i < info_read_attempts; ++i) {
        auto text = sys::read_file(file);
        if (!text) {
            if (text.error() == std::errc::no_such_file_or_directory) return {};
            continue;
        }
        if (auto doc = proto::json_read<nlohmann::json>(*text))
            return {InfoValue::Kind::Document, std::move(*doc)};
        saw_bad_content = true;
    }
    return {saw_bad_content ? InfoValue::Kind::Corrupt : InfoValue::Kind::Absent, {}};
}

std::optional<std::string> endpoint_status_text(const std::filesystem::path& endpoint_dir) {
    return info_status_of(info_value_read(endpoint_dir));
}

std::optional<std::string> info_status_of(const InfoValue& info) {
    if (info.kind != InfoValue::Kind::Document) return std::nullopt;
    return document_status(info.document);
}

bool endpoint_is_online(const std::filesystem::path& endpoint_dir) {
    return endpoint_is_online_by(info_value_read(endpoint_dir));
}

// Any status other than "online" means offline, "unbound" included. Without a status text the pid
// decides, and a record with neither counts as online.
bool endpoint_is_online_by(const InfoValue& value) {
    if (value.kind == InfoValue::Kind::Absent) return true;
    if (value.kind == InfoValue::Kind::Corrupt) return false;
    if (auto status = document_status(value.document)) return *status == "online";
    if (!value.document.is_object()) return true;
    if (auto pid = document_pid(value.document)) return process_exists(*pid);
    return true;
}

bool endpoint_is_unbound(const std::filesystem::path& endpoint_dir) {
    return endpoint_status_text(endpoint_dir) == "unbound";
}

// Wider than the online test, since "unbound" is present too. An invalid id or a record without
// status falls back to the caller's pid.
bool endpoint_is_present(std::string_view id, std::uint32_t pid, const std::filesystem::path& endpoint_root) {
    if (auto dir = endpoint_dir_in(endpoint_root, id)) {
        if (auto status = endpoint_status_text(*dir)) return *status == "online" || *status == "unbound";
    }
    return process_exists(pid);
}

bool process_exists(std::uint32_t pid) {
    // The range test guards the second call, which is skipped for a pid out of range.
    return sys::pid_in_range(pid) && sys::pid_alive(pid);
}

ProcessLiveness process_liveness(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> start_stamp) {
    if (!pid) return ProcessLiveness::Unknown;
    return sys::process_liveness(*pid, start_stamp);
}

std::optional<InfoFacts> info_facts_read(const std::filesystem::path& endpoint_dir) {
    return info_facts_of(info_value_read(endpoint_dir));
}

// Returns nullopt when there is no JSON object to read; a field that is missing or of the wrong
// type just stays at its default.
std::optional<InfoFacts> info_facts_of(const InfoValue& value) {
    if (value.kind != InfoValue::Kind::Document || !value.document.is_object()) return std::nullopt;
    const auto& doc = value.document;
    InfoFacts facts;
    facts.status = document_status(doc);
    // document_pid's 0 for an oversized value is dropped here, so `pid` holds only a usable
    // number.
    if (auto pid = document_pid(doc); pid && *pid != 0) facts.pid = pid;
    if (auto it = doc.find("controllable"); it != doc.end() && it->is_boolean())
        facts.controllable = it->get<bool>();
    return facts;
}

// The ready marker has to be tested as well, because a missing record alone would count as online.
bool perch_is_live_in(const std::filesystem::path& endpoint_root, std::string_view id) {
    auto dir = endpoint_dir_in(endpoint_root, id);
    if (!dir) return false;
    auto ready = sys::entry_kind(ready_marker_in(*dir), /*follow=*/true);
    if (!ready || *ready == sys::EntryKind::Missing) return false;
    return endpoint_is_online(*dir);
}

// `info` must have been read from this same directory; nothing here checks that.
bool perch_is_live_by(const std::filesystem::path& endpoint_dir, const InfoValue& info) {
    auto ready = sys::entry_kind(ready_marker_in(endpoint_dir), /*follow=*/true);
    if (!ready || *ready == sys::EntryKind::Missing) return false;
    return endpoint_is_online_by(info);
}

}  // namespace vyn::store
