#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <system_error>
#include <variant>

#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/io_events.hpp"
#include "vyn/cli/api/reporting.hpp"
#include "vyn/cli/api/session_swap.hpp"
#include "vyn/policy/empower/empowerments.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/custody/psyche_custody.hpp"
#include "vyn/store/custody/stop_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/invalidations.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/stamps.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli::api {

namespace {

// The engine room's authority follows its controller's session across the boundary.
void bd_carry_empowerment(std::string_view id, const std::string& previous, std::string_view next) {
    namespace em = policy::empower;
    const auto carried = em::empowerments_carry(previous, next);
    if (const auto* done = std::get_if<em::CarryCarried>(&carried)) {
        if (done->neutralised)
            (void)proto::emit_line(fmt::format(
                "EMPOWER_CARRY_EMPTIED:{} the previous session's empowerment record could not be removed and was "
                "emptied in place instead — it grants nothing; the authority moved to {}",
                id, next));
        (void)proto::emit_line(
            fmt::format("EMPOWER_CARRIED:{} {} -> {} ({})", id, previous, next, fmt::join(done->subnets, ",")));
    } else if (const auto* dropped = std::get_if<em::CarrySaveFailed>(&carried)) {
        (void)proto::emit_line(fmt::format(
            "EMPOWER_CARRY_DROPPED:{} the empowerment could not be moved to {} ({}) — it was DROPPED rather than "
            "left at {}, so nothing survives to be re-acquired. Re-prove the subnet's admin code with: vyn api "
            "empower <subnet> {} --admin-code <CODE>",
            id, next, dropped->error, previous, id));
    } else if (const auto* stranded = std::get_if<em::CarryClearFailed>(&carried)) {
        (void)proto::emit_line(fmt::format(
            "EMPOWER_CARRY_STRANDED:{} the previous session's empowerment record could neither be removed nor "
            "emptied ({}) and MAY STILL GRANT: {}. Nothing was written at {}. Delete that file by hand.",
            id, stranded->error, stranded->path.string(), next));
    }
}

}  // namespace

int boundary_command(std::string_view id, std::string_view mode, std::string_view to_session) {
    if (to_session.empty()) {
        (void)proto::emit_line("USAGE: boundary requires a non-empty --to-session-id");
        return 1;
    }
    auto root = store::endpoint_root_dir();
    if (!root) {
        (void)proto::emit_line(fmt::format("BOUNDARY_FAIL:{}: {}", id, root.error().text()));
        return 1;
    }
    // A psyche's own session is never anyone else's to rotate to.
    if (auto psyche = store::psyche_custody_holder(*root, to_session)) {
        (void)proto::emit_line(fmt::format(
            "PSYCHE_CUSTODY_SQUAT:{} boundary rotate refused — --to-session-id is psyche {}'s own custody sid", id,
            *psyche));
        return 1;
    }
    auto dir = store::endpoint_dir_in(*root, id);
    if (!dir) {
        (void)proto::emit_line(fmt::format("BOUNDARY_FAIL:{}: {}", id, dir.error().text()));
        return 1;
    }

    if (store::stop_intent_held(*dir)) {
        (void)proto::emit_line(fmt::format("BOUNDARY_FAIL:{}: the endpoint is being stopped", id));
        return 1;
    }
    SwappedSession swapped;
    auto rebound = store::info_update_locked(
        *dir, [&](store::InfoJson& record) { swapped = swap_session_id(record, to_session); });
    if (!rebound) {
        if (rebound.error().is(std::errc::no_such_file_or_directory))
            (void)proto::emit_line(fmt::format("NO_ENDPOINT:{} has no perch to rebind", id));
        else
            (void)proto::emit_line(fmt::format("BOUNDARY_FAIL:{}: {}", id, rebound.error().text()));
        return 1;
    }
    const std::string& previous = swapped.previous_session_id;

    // From here on the perch is rebound: every step is best effort.
    if (policy::engineroom::is_engine_room_id(id)) bd_carry_empowerment(id, previous, to_session);

    (void)sys::write_file(store::ready_marker_in(*dir), "", 0600);
    (void)store::info_set_status(*dir, "online");

    const auto trigger = mode == "compact" ? store::SessionTrigger::Compact : store::SessionTrigger::Clear;
    auto appended = store::sessions_log_append(
        *dir, store::SessionEntry{store::now_timestamp_text(), std::string(to_session), trigger, swapped.cwd,
                                  std::nullopt, swapped.adapter});
    if (appended && *appended) emit_kind_io_event(id, store::session_trigger_name(trigger));

    store::projinval_record(store::InvalScope::endpoint(std::string(id), swapped.cwd));

    if (!previous.empty() && previous != to_session) {
        store::leave_boundary_echo(*dir, previous);
        if (auto edge = store::endpoint_echo_edge_path(id)) (void)sys::write_file(*edge, "", 0600);
    }

    (void)proto::emit_line(fmt::format("BOUNDARY:{}:{} -> {}", mode, id, to_session));
    session_start_notices(id, nullptr);
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_boundary(Command& cmd) {
    cmd.arg(positional(&Boundary::mode).required().one_of({"clear", "compact"}))
        .arg(positional(&Boundary::id).required())
        .arg(option(&Boundary::to_session)
                 .long_form("to-session-id")
                 .required()
                 .help("The new session id to rebind the perch to"));
    auth_flags_define(cmd);
    cmd.about("Rebind the perch to a new session_id, preserving identity (a context clear/compact boundary)");
}

}  // namespace vyn::cli::api_verb
