/*
 * Brings the endpoint records under a root back in line with what is really running, and returns
 * the ids it took offline. A record goes down at most one of three paths, picked by its state,
 * status and controllable fields: a plain pid check, a check that its relay process is gone, or a
 * check against the census of broker sessions. A stamp needs positive evidence, so an unknown pid
 * or a failed recount leaves the record for a later pass. An id whose stamp could not be written
 * stays out of the returned set.
 */
#include "vyn/hubs/livehost/liveness_reconcile.hpp"

#include <fmt/format.h>

#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/custody/resume_custody.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::hubs::livehost {

namespace {

// The home of a per-endpoint root: the trigger files live beside it.
std::filesystem::path home_of(const std::filesystem::path& root) {
    return root.parent_path();
}

// The view borrows the record's own string, so the record has to outlive the call this is passed
// to.
std::optional<std::string_view> session_of(const store::InfoJson& record) {
    return std::string_view(record.session_id);
}

// Here the recorded pid is the only witness. controllable has to be an explicit false: an unset
// value also compares unequal to false and returns early.
void outside_hosted(std::string_view id, const std::filesystem::path& dir, const store::InfoJson& record,
                    std::set<std::string>& offlined, const LineOut& out) {
    if (record.status != "online" || record.controllable != false) return;
    const auto pid = store::info_pid_peek(dir);
    // A missing or zero pid proves nothing, so the row stays online.
    if (!pid || *pid == 0 || sys::pid_alive(static_cast<sys::Pid>(*pid))) return;
    if (auto stamped = store::info_mark_suspended(dir, session_of(record)); !stamped) {
        live_line(out, fmt::format("HYBRID_SELFHEAL_WRITE_FAIL:{}: {} — the record still reads online; tried again "
                                   "on the next pass",
                                   id, stamped.error().text()));
        return;
    }
    live_line(out,
              fmt::format("HYBRID_SELFHEAL_OFFLINE:{}: non-live-agent row was online with a dead pid", id));
    offlined.emplace(id);
}

// Whether the broker still holds no session for the id when asked after its
// record was read: a session started after the pass's census binds its
// record before the record is read, and is in this answer.
bool still_missing(std::string_view id, const Recount& recount) {
    // With no recount supplied the census stands alone and the id counts as missing. A recount
    // that fails gives false: no answer is not an absence.
    if (!recount) return true;
    const auto again = recount();
    return again && !again->contains(id);
}

void session_check(std::string_view id, const std::filesystem::path& dir, const store::InfoJson& record,
                   const std::filesystem::path& root, const Census& census, std::set<std::string>& offlined,
                   const LineOut& out, const Recount& recount) {
    if (census.contains(id)) return;
    if (store::resume_custody_is_held(dir)) {
        live_line(
            out, fmt::format("LIVENESS_RECONCILE_DEFER:{}: no broker session but a resume is in flight", id));
        return;
    }
    // A live address in the registry means the endpoint can still be reached, so only the claim of
    // control is withdrawn. With controllable unset, an online live_agent record goes to
    // relay_death_converge on the next pass instead of coming here.
    if (store::registry_lookup_live_address(id, root)) {
        (void)store::info_set_controllable(dir, std::nullopt);
        live_line(out, fmt::format(
                           "HOSTING_AUTHORITY_DEMOTED:{}: no broker session, but a relay holds the endpoint "
                           "— demoted to no-claim instead of offlined "
                           "[REQ-LISTEN-PRESERVES-HOSTING-TOPOLOGY]",
                           id));
        return;
    }
    // Asked last, right before the write. Example: the census is taken, a session starts, then the
    // record is read as online; the census lacks the id, the recount has it, and the record is
    // left alone.
    if (!still_missing(id, recount)) return;
    // The stamp goes first. If it fails, custody stays uncleared and the online status brings the
    // next pass back here.
    if (auto stamped = store::info_mark_suspended(dir, session_of(record)); !stamped) {
        live_line(out, fmt::format("LIVENESS_RECONCILE_WRITE_FAIL:{}: {} — no live broker session, but the record "
                                   "still reads online; tried again on the next pass",
                                   id, stamped.error().text()));
        return;
    }
    (void)store::resume_custody_clear(dir);
    if (record.driven_by) {
        (void)store::info_set_driven_by(dir, std::nullopt);
        live_line(out,
                  fmt::format("DRIVEN_BY_SELFHEAL_OFFLINE:{}: cleared stale driven_by (no session)", id));
    }
    live_line(out, fmt::format("LIVENESS_RECONCILE_OFFLINE:{}: no live broker session (dead harness)", id));
    offlined.emplace(id);
}

}  // namespace

void live_line(const LineOut& out, std::string_view line) {
    if (out)
        out(line);
    else
        (void)proto::emit_line(line);
}

// True only when this call itself took the record offline. Any process reading other than Gone
// leaves the record, marker and address as they are.
bool relay_death_converge(std::string_view id, const std::filesystem::path& endpoint_dir,
                          const store::InfoJson& record, const std::filesystem::path& root,
                          const LineOut& out) {
    if (record.pid_role != store::PidRole::Relay) return false;
    const auto pid = record.pid.as_number();
    if (store::process_liveness(pid, record.pid_started_at) != sys::ProcessLiveness::Gone) return false;
    if (!pid) return false;
    auto cleared = store::info_mark_suspended_if_online(endpoint_dir, record.session_id, *pid);
    if (!cleared) {
        live_line(out, fmt::format("RELAY_DEATH_CONVERGE_FAIL:{}: {}", id, cleared.error().text()));
        return false;
    }
    // Nothing was stamped, so the ready marker and the registry address are not this call's to
    // remove.
    if (!*cleared) return false;
    (void)sys::remove_file(store::ready_marker_in(endpoint_dir));
    (void)store::registry_remove(id, root);
    brain::registryhost::advertise_now_touch(home_of(root));
    live_line(out,
              fmt::format("RELAY_DEATH_CONVERGED:{}: relay pid {} is provably gone — cleared ready marker, "
                          "address and online stamp [REQ-RELAY-DEATH-CONVERGENCE]",
                          id, *pid));
    return true;
}

EndpointView endpoint_view(const std::filesystem::path& root, store::RecordCache& records) {
    return EndpointView{records.ids_in(root), records};
}

std::set<std::string> liveness_reconcile(const std::filesystem::path& root, const Census& census,
                                         const LineOut& out, const Recount& recount) {
    // Declared here so that it outlives the view built from it.
    store::RecordCache records;
    return liveness_reconcile(root, endpoint_view(root, records), census, out, recount);
}

std::set<std::string> liveness_reconcile(const std::filesystem::path& root, const EndpointView& view,
                                         const Census& census, const LineOut& out, const Recount& recount) {
    std::set<std::string> offlined;
    for (const auto& id : view.ids) {
        auto dir = store::endpoint_dir_in(root, id);
        if (!dir) continue;
        const auto record = view.records.record(*dir);
        if (!record) continue;

        // Done before the status is looked at, so an offline record loses its leftover control
        // marks too. The status is not changed here, hence no entry in offlined.
        if (!census.contains(id) && (record->controlled || record->driven_by || record->viewer_count)) {
            (void)store::info_set_controlled(*dir, false);
            (void)store::info_set_driven_by(*dir, std::nullopt);
            (void)store::info_set_viewer_count(*dir, 0);
            live_line(out, fmt::format(
                               "CONTROL_REAP_NO_SESSION:{}: cleared stale controlled/driven_by/viewer_count "
                               "(no broker session)",
                               id));
        }

        const bool live_agent = record->state == "live_agent";
        if (!live_agent && record->controllable != true) {
            outside_hosted(id, *dir, *record, offlined, out);
            continue;
        }
        const bool online = record->status == "online";
        if (!online && record->status != "unbound") continue;
        // An online live_agent record goes to session_check when controllable is true, and to
        // relay_death_converge when it is false or unset. An unbound one goes to session_check
        // whatever controllable says.
        if (online && record->controllable != true) {
            if (relay_death_converge(id, *dir, *record, root, out)) offlined.insert(id);
            continue;
        }
        session_check(id, *dir, *record, root, census, offlined, out, recount);
    }
    return offlined;
}

}  // namespace vyn::hubs::livehost
