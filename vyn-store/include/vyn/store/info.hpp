// The endpoint runtime record "info.json" and its lock ".info.lock": the record,
// its strict reading, its whole write, and the field updates made by
// read-modify-write under the lock. Read by nearly every role of the system,
// written by the broker, the live-agent host, the brain, the api verbs and the
// command line, each from its own process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {

struct VisibilityStore;

// A process id as the file holds it: a number in 0..4294967295 or a text. A number
// never equals a text, not even "1234" and 1234.
struct PidValue {
    std::variant<std::uint32_t, std::string> value;

    static PidValue number(std::uint32_t pid) { return PidValue{pid}; }
    static PidValue text(std::string pid) { return PidValue{std::move(pid)}; }
    std::optional<std::uint32_t> as_number() const;
    bool operator==(const PidValue&) const = default;
};

enum class PidRole { Relay, Binder };

// The last failure to host the endpoint's psyche.
struct PsycheHostError {
    std::string reason;
    std::string ts;  // time text
    std::uint32_t attempts = 0;
    std::map<std::string, std::string> slots;
    bool operator==(const PsycheHostError&) const = default;
};

// A psyche role found missing, and since when.
struct PsycheRoleAbsent {
    std::string role;
    std::string since;  // time text
    bool operator==(const PsycheRoleAbsent&) const = default;
};

struct InfoJson {
    std::string id;
    std::string started;
    PidValue pid;
    std::string session_id;
    std::string state;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> cwd;
    std::optional<std::string> status;
    std::optional<std::uint64_t> last_active_ms;
    std::optional<std::string> driven_by;
    bool controlled = false;
    std::optional<std::uint32_t> viewer_count;
    std::optional<std::string> rest_state;
    std::optional<std::uint64_t> dormant_since_ms;
    std::optional<std::uint64_t> auto_suspend_after_ms;
    std::optional<std::string> resources;
    std::optional<std::string> home_subnet;
    std::optional<std::string> adapter;
    std::optional<PsycheHostError> psyche_host_error;
    std::optional<PsycheRoleAbsent> psyche_role_absent;
    std::optional<std::string> host_error;
    std::optional<bool> controllable;
    std::optional<bool> input_backpressure;
    std::optional<std::string> translation_fault;
    std::map<std::string, std::string> read_env;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_type;
    std::optional<std::uint64_t> pid_started_at;
    std::optional<PidRole> pid_role;
    bool operator==(const InfoJson&) const = default;
};

// A fresh record: the five given fields, `controlled` false, everything else absent.
InfoJson info_json_new(std::string_view id, std::string_view started, std::uint32_t pid,
                       std::string_view session_id, std::string_view state);

// The record from the file's text (object or array form); none when it breaks a rule.
std::optional<InfoJson> info_json_parse(std::string_view text);
// The compact JSON text of the record; invalid_argument when a text is not UTF-8.
IoResult<std::string> info_json_text(const InfoJson& record);

// Up to five immediate attempts; none when the file is missing or never reads.
std::optional<InfoJson> info_read(const Path& dir);
// The "pid" member read loosely, from any JSON object. Only 1..INT32_MAX can name a
// process: any other value reads as absent, so no caller can signal a group by it.
std::optional<std::uint32_t> info_pid_peek(const Path& dir);

// The held ".info.lock" of one endpoint directory; dropping it releases the lock.
using InfoLock = sys::FileLock;
// Waits for the lock; the directory is not created.
IoResult<InfoLock> info_lock_acquire(const Path& dir);
// Replaces the whole record under the lock, without reading it first.
IoResult<void> info_write_locked(const Path& dir, const InfoJson& record);
// The whole write itself (durable atomic replace); the caller holds the lock.
IoResult<void> info_write_unlocked(const Path& dir, const InfoJson& record);
// How many record writes this process has made so far, of any endpoint: a
// reader that trusts a record's stamp for the length of a pass looks again
// once this moved, so a step sees what an earlier step of its pass wrote.
std::uint64_t info_writes_made();

// --- Updates: lock, read, change, write, unlock. ---

// Fails with no_such_file_or_directory and "info.json absent or unreadable" when no
// record reads under the lock; an update never creates a record.
IoResult<void> info_update_locked(const Path& dir, const std::function<void(InfoJson&)>& change);
// `build` gets the current record or none and returns the record to write, or its own
// error (returned unchanged, nothing written).
IoResult<InfoJson> info_upsert_locked(
    const Path& dir, const std::function<IoResult<InfoJson>(std::optional<InfoJson>)>& build);

IoResult<void> info_set_status(const Path& dir, std::string_view status);
IoResult<void> info_set_driven_by(const Path& dir, std::optional<std::string> driven_by);
IoResult<void> info_set_resources(const Path& dir, std::optional<std::string> resources);
IoResult<void> info_set_controlled(const Path& dir, bool controlled);
IoResult<void> info_set_host_error(const Path& dir, std::optional<std::string> host_error);
// `dormant_since_ms` is set to the value given, cleared without one.
IoResult<void> info_set_rest_state(const Path& dir, std::string_view rest_state,
                                   std::optional<std::uint64_t> dormant_since_ms);
IoResult<void> info_touch_last_active(const Path& dir, std::uint64_t ms);
IoResult<void> info_set_controllable(const Path& dir, std::optional<bool> controllable);
// 0 clears the count: the file never holds 0 written by this setter.
IoResult<void> info_set_viewer_count(const Path& dir, std::uint32_t count);
IoResult<void> info_set_translation_fault(const Path& dir, std::optional<std::string> fault);
// false clears the key: the file never holds false for it.
IoResult<void> info_set_input_backpressure(const Path& dir, bool on);
// Offline and suspended, unless a session is given and the record is bound to another.
IoResult<bool> info_mark_suspended(const Path& dir, std::optional<std::string_view> session_id);
// Only a record of that session, that numeric pid and status "online".
IoResult<bool> info_mark_suspended_if_online(const Path& dir, std::string_view session_id, std::uint32_t pid);
// "offline" becomes "unbound"; the record's session id when it did.
IoResult<std::optional<std::string>> info_unbind_if_offline(const Path& dir);
// Undoes info_unbind_if_offline for the same session.
IoResult<bool> info_restore_offline(const Path& dir, std::string_view session_id);
// With a reason: a new error counting one more attempt; without: cleared.
IoResult<void> info_set_psyche_host_error(const Path& dir, std::optional<std::string> reason,
                                          const std::map<std::string, std::string>& slots);
// With a role: kept when it is the same role (its first `since` stays); without: cleared.
IoResult<void> info_set_psyche_role_absent(const Path& dir, std::optional<std::string> role);
// Sets `home_subnet` only while it is absent; true when it did.
IoResult<bool> info_set_home_subnet_if_absent(const Path& dir, std::string_view subnet);

// Creates the record of a live agent hosted by this process, unless one reads already
// (false). The endpoint is seeded into `visibility` (in memory; the caller saves).
IoResult<bool> live_agent_register(const Path& dir, std::string_view id, std::string_view adapter,
                                   std::string_view home_subnet, std::optional<std::string> cwd,
                                   VisibilityStore& visibility);

// The engine room's anchor before its harness binds: a record (id, the given
// pid, state "unbound", agent type "live_agent", the home subnet and adapter)
// made under the record's lock only when none reads. The endpoint's sync list
// is seeded with the home subnet when it has none (in memory; the caller
// saves). True when it made the record.
IoResult<bool> info_skeleton_ensure(const Path& dir, std::string_view id, std::uint32_t pid,
                                    std::string_view home_subnet, std::string_view adapter,
                                    VisibilityStore& visibility);

}  // namespace vyn::store

template <>
struct vyn::proto::EnumWords<vyn::store::PidRole> {
    static constexpr std::array words{std::pair{vyn::store::PidRole::Relay, std::string_view("relay")},
                                      std::pair{vyn::store::PidRole::Binder, std::string_view("binder")}};
};

template <>
struct vyn::proto::ValueCodec<vyn::store::PidValue> {
    static void write(Json& out, const vyn::store::PidValue& pid) {
        std::visit([&](const auto& v) { out = v; }, pid.value);
    }
    template <class J>
    static std::expected<vyn::store::PidValue, RecordError> read(const J& in) {
        if (in.is_string()) return vyn::store::PidValue::text(in.template get<std::string>());
        if (in.is_number_unsigned() || in.is_number_integer()) {
            if (!in.is_number_unsigned() && in.template get<std::int64_t>() < 0)
                return std::unexpected(RecordError::invalid("expected a u32 or a string"));
            auto n = in.template get<std::uint64_t>();
            if (n <= std::numeric_limits<std::uint32_t>::max())
                return vyn::store::PidValue::number(static_cast<std::uint32_t>(n));
        }
        return std::unexpected(RecordError::invalid("expected a u32 or a string"));
    }
};

template <>
struct vyn::proto::Codec<vyn::store::PsycheHostError> {
    using R = vyn::store::PsycheHostError;
    static constexpr auto fields = std::tuple{
        field("reason", &R::reason),
        field("ts", &R::ts),
        field("attempts", &R::attempts),
        field("slots", &R::slots, omitted, default_empty),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::PsycheRoleAbsent> {
    using R = vyn::store::PsycheRoleAbsent;
    static constexpr auto fields = std::tuple{
        field("role", &R::role),
        field("since", &R::since),
    };
};

template <>
struct vyn::proto::Codec<vyn::store::InfoJson> {
    using R = vyn::store::InfoJson;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("started", &R::started),
        field("pid", &R::pid),
        field("session_id", &R::session_id),
        field("state", &R::state),
        field("parent_pid", &R::parent_pid, omitted, default_none),
        field("cwd", &R::cwd, omitted, default_none),
        field("status", &R::status, omitted, default_none),
        field("last_active_ms", &R::last_active_ms, omitted, default_none),
        field("driven_by", &R::driven_by, omitted, default_none),
        field("controlled", &R::controlled, always, default_value(false)),
        field("viewer_count", &R::viewer_count, omitted, default_none),
        field("rest_state", &R::rest_state, omitted, default_none),
        field("dormant_since_ms", &R::dormant_since_ms, omitted, default_none),
        field("auto_suspend_after_ms", &R::auto_suspend_after_ms, omitted, default_none),
        field("resources", &R::resources, omitted, default_none),
        field("home_subnet", &R::home_subnet, omitted, default_none),
        field("adapter", &R::adapter, omitted, default_none),
        field("psyche_host_error", &R::psyche_host_error, omitted, default_none),
        field("psyche_role_absent", &R::psyche_role_absent, omitted, default_none),
        field("host_error", &R::host_error, omitted, default_none),
        field("controllable", &R::controllable, omitted, default_none),
        field("input_backpressure", &R::input_backpressure, omitted, default_none),
        field("translation_fault", &R::translation_fault, omitted, default_none),
        field("read_env", &R::read_env, omitted, default_empty),
        field("agent_id", &R::agent_id, omitted, default_none),
        field("agent_type", &R::agent_type, omitted, default_none),
        field("pid_started_at", &R::pid_started_at, omitted, default_none),
        field("pid_role", &R::pid_role, omitted, default_none),
    };
};
