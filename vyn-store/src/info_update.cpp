// Field updates of "info.json": every change is a read-modify-write of the whole
// record while ".info.lock" is held, so writers in different processes never lose
// each other's fields.
#include <limits>

#include "vyn/store/home_subnet.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/stamps.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// The read hands back an empty optional with no reason, so a missing record and an unreadable one
// both end up as this single error.
IoError record_absent() {
    return IoError::with_text(std::errc::no_such_file_or_directory, "info.json absent or unreadable");
}

// An update whose change also yields a result, returned only once the write succeeded.
template <class T, class Change>
IoResult<T> update_with_result(const Path& dir, Change&& change) {
    // The value-initialised result is a placeholder that never reaches the caller on failure: if
    // the lock, the read or the write fails, the error is returned instead. A change that returns
    // its value without touching the record still counts as success, because the update then skips
    // the write.
    T result{};
    auto done = info_update_locked(dir, [&](InfoJson& record) { result = change(record); });
    if (!done) return std::unexpected(std::move(done.error()));
    return result;
}

// These three fields move together for both ways of marking a suspension. Clearing the dormancy
// time keeps a suspended record from carrying the start of an earlier rest.
void suspend(InfoJson& record) {
    record.status = "offline";
    record.rest_state = "suspended";
    record.dormant_since_ms.reset();
}

}  // namespace

// The lock is taken before the read, so the change works on the latest record, and the lock object
// stays in scope until the write has returned. That is also why the unlocked write is used here.
// The change runs at most once, and not at all when the lock or the read fails. It has no way to
// report an error; a change that decides against acting simply leaves the record as it found it.
IoResult<void> info_update_locked(const Path& dir, const std::function<void(InfoJson&)>& change) {
    auto lock = info_lock_acquire(dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto record = info_read(dir);
    if (!record) return std::unexpected(record_absent());
    // This copy must be taken before the change runs, since the change edits the record in place
    // and the comparison below needs the old values.
    const InfoJson before = *record;
    change(*record);
    // A change that changes nothing leaves the file as it is: every write of it
    // was durable already, and a new copy would cost a file, two syncs and a
    // wake of everyone who watches the record.
    if (*record == before) return {};
    return info_write_unlocked(dir, *record);
}

// Unlike the plain update, an absent record is no error here: the builder receives an empty
// optional and may create the first one. An error from the builder returns before the write, so
// the file keeps its content. There is no equality check, so a successful build is written even
// when it equals what was read.
IoResult<InfoJson> info_upsert_locked(
    const Path& dir, const std::function<IoResult<InfoJson>(std::optional<InfoJson>)>& build) {
    auto lock = info_lock_acquire(dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto record = build(info_read(dir));
    if (!record) return std::unexpected(std::move(record.error()));
    auto written = info_write_unlocked(dir, *record);
    if (!written) return std::unexpected(std::move(written.error()));
    return std::move(*record);
}

IoResult<void> info_set_status(const Path& dir, std::string_view status) {
    return info_update_locked(dir, [&](InfoJson& r) { r.status = std::string(status); });
}

IoResult<void> info_set_driven_by(const Path& dir, std::optional<std::string> driven_by) {
    return info_update_locked(dir, [&](InfoJson& r) { r.driven_by = driven_by; });
}

IoResult<void> info_set_resources(const Path& dir, std::optional<std::string> resources) {
    return info_update_locked(dir, [&](InfoJson& r) { r.resources = resources; });
}

IoResult<void> info_set_controlled(const Path& dir, bool controlled) {
    return info_update_locked(dir, [&](InfoJson& r) { r.controlled = controlled; });
}

IoResult<void> info_set_host_error(const Path& dir, std::optional<std::string> host_error) {
    return info_update_locked(dir, [&](InfoJson& r) { r.host_error = host_error; });
}

// Both fields are replaced in one write, so no reader finds a new rest state beside an old
// dormancy time. Passing no time clears the stored one rather than keeping it.
IoResult<void> info_set_rest_state(const Path& dir, std::string_view rest_state,
                                   std::optional<std::uint64_t> dormant_since_ms) {
    return info_update_locked(dir, [&](InfoJson& r) {
        r.rest_state = std::string(rest_state);
        r.dormant_since_ms = dormant_since_ms;
    });
}

// The time is stored as given, with no comparison to the stored one, so a later call with a
// smaller value moves it back.
IoResult<void> info_touch_last_active(const Path& dir, std::uint64_t ms) {
    return info_update_locked(dir, [&](InfoJson& r) { r.last_active_ms = ms; });
}

IoResult<void> info_set_controllable(const Path& dir, std::optional<bool> controllable) {
    return info_update_locked(dir, [&](InfoJson& r) { r.controllable = controllable; });
}

// Zero is stored as an absent field, so there is one form for "no viewers". Going from 3 to 0
// removes the field, and a second call with 0 finds the record equal and writes nothing.
IoResult<void> info_set_viewer_count(const Path& dir, std::uint32_t count) {
    return info_update_locked(dir, [&](InfoJson& r) {
        if (count > 0)
            r.viewer_count = count;
        else
            r.viewer_count.reset();
    });
}

IoResult<void> info_set_translation_fault(const Path& dir, std::optional<std::string> fault) {
    return info_update_locked(dir, [&](InfoJson& r) { r.translation_fault = fault; });
}

// Off is stored as absence, never as an explicit false, so switching off a record that lacks the
// field costs no write.
IoResult<void> info_set_input_backpressure(const Path& dir, bool on) {
    return info_update_locked(dir, [&](InfoJson& r) {
        if (on)
            r.input_backpressure = true;
        else
            r.input_backpressure.reset();
    });
}

// Without a session id the record is suspended whatever session it names; with one, a mismatch
// returns false and changes nothing. True means the record matched, not that it changed: a record
// already suspended also gives true, without a write.
IoResult<bool> info_mark_suspended(const Path& dir, std::optional<std::string_view> session_id) {
    return update_with_result<bool>(dir, [&](InfoJson& r) {
        if (session_id && *session_id != r.session_id) return false;
        suspend(r);
        return true;
    });
}

// Session, process and status are compared under the same lock as the write, so a late caller
// can't suspend a successor. If the caller names pid 100 and the record now holds pid 200 for the
// same session, the result is false and the record stays online.
IoResult<bool> info_mark_suspended_if_online(const Path& dir, std::string_view session_id,
                                             std::uint32_t pid) {
    return update_with_result<bool>(dir, [&](InfoJson& r) {
        if (r.session_id != session_id || r.pid != PidValue::number(pid) || r.status != "online")
            return false;
        suspend(r);
        return true;
    });
}

// Only an offline record is unbound, and the id returned is the one read under the same lock. The
// id also stays in the record, which lets info_restore_offline match it later. An empty optional
// means the status was something else and nothing changed.
IoResult<std::optional<std::string>> info_unbind_if_offline(const Path& dir) {
    return update_with_result<std::optional<std::string>>(dir,
                                                          [&](InfoJson& r) -> std::optional<std::string> {
                                                              if (r.status != "offline") return std::nullopt;
                                                              r.status = "unbound";
                                                              return r.session_id;
                                                          });
}

// Reverses info_unbind_if_offline, but only while the record is still unbound and names the same
// session. If it has since been taken by another session or given another status, it is left alone
// and the result is false.
IoResult<bool> info_restore_offline(const Path& dir, std::string_view session_id) {
    return update_with_result<bool>(dir, [&](InfoJson& r) {
        if (r.status != "unbound" || r.session_id != session_id) return false;
        r.status = "offline";
        return true;
    });
}

// No reason clears the whole error, its attempt count included, and the slots are then ignored.
IoResult<void> info_set_psyche_host_error(const Path& dir, std::optional<std::string> reason,
                                          const std::map<std::string, std::string>& slots) {
    return info_update_locked(dir, [&](InfoJson& r) {
        if (!reason) {
            r.psyche_host_error.reset();
            return;
        }
        // The count runs over consecutive errors: the first stores 1, the next 2, and after a
        // clear it begins at 1 again. At the largest 32-bit value it stays there instead of
        // wrapping to 0. The reason, time and slots are always those of the latest error.
        std::uint32_t attempts = 1;
        if (r.psyche_host_error) {
            const auto previous = r.psyche_host_error->attempts;
            attempts = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
        }
        r.psyche_host_error = PsycheHostError{*reason, now_timestamp_text(), attempts, slots};
    });
}

IoResult<void> info_set_psyche_role_absent(const Path& dir, std::optional<std::string> role) {
    return info_update_locked(dir, [&](InfoJson& r) {
        if (!role) {
            r.psyche_role_absent.reset();
            return;
        }
        // Reporting the same role again keeps the first timestamp, so the stored time tells since
        // when that role has been absent. A different role replaces both fields.
        if (r.psyche_role_absent && r.psyche_role_absent->role == *role) return;
        r.psyche_role_absent = PsycheRoleAbsent{*role, now_timestamp_text()};
    });
}

// The first subnet stored wins: the check and the write share one lock, so of two concurrent
// callers only one gets true. A later caller gets false even when it passes the same subnet.
IoResult<bool> info_set_home_subnet_if_absent(const Path& dir, std::string_view subnet) {
    return update_with_result<bool>(dir, [&](InfoJson& r) {
        if (r.home_subnet) return false;
        r.home_subnet = std::string(subnet);
        return true;
    });
}

IoResult<bool> live_agent_register(const Path& dir, std::string_view id, std::string_view adapter,
                                   std::string_view home_subnet, std::optional<std::string> cwd,
                                   VisibilityStore& visibility) {
    if (info_read(dir)) return false;
    InfoJson record = info_json_new(id, now_timestamp_text(), sys::current_pid(), "", "live_agent");
    record.cwd = std::move(cwd);
    record.adapter = std::string(adapter);
    record.home_subnet = std::string(home_subnet);
    if (auto made = lift(sys::create_dirs(dir, 0700)); !made) return std::unexpected(std::move(made.error()));
    if (auto written = info_write_locked(dir, record); !written)
        return std::unexpected(std::move(written.error()));
    // The record stands even when this fails; it is then simply without a status.
    (void)info_set_status(dir, "unbound");
    // Seeding comes after the record is written, so a failed write leaves no visibility entry for
    // an agent without a record.
    seed_sync_subnets(visibility, id, home_subnet);
    return true;
}

// The existence check and the write happen under one lock, so of several concurrent callers only
// one creates the record and seeds its subnets. An existing record gives false and is not altered,
// whatever pid, subnet or adapter was passed.
IoResult<bool> info_skeleton_ensure(const Path& dir, std::string_view id, std::uint32_t pid,
                                    std::string_view home_subnet, std::string_view adapter,
                                    VisibilityStore& visibility) {
    // The directory has to exist before the lock is taken in it, so it is created even when the
    // record turns out to be there already.
    if (auto made = lift(sys::create_dirs(dir, 0700)); !made) return std::unexpected(std::move(made.error()));
    auto lock = info_lock_acquire(dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (info_read(dir)) return false;
    InfoJson record = info_json_new(id, now_timestamp_text(), pid, "", "unbound");
    record.agent_type = "live_agent";
    record.home_subnet = std::string(home_subnet);
    record.adapter = std::string(adapter);
    if (auto written = info_write_unlocked(dir, record); !written) return std::unexpected(std::move(written.error()));
    seed_sync_subnets(visibility, id, home_subnet);
    return true;
}

}  // namespace vyn::store
