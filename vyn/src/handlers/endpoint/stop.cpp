/*
 * Ends an endpoint's session without first asking it to suspend, then clears the traces that would
 * make it look alive. The work and the wording are kept apart: one function acts and returns a
 * report that is either stopped, survived or no such endpoint, and another turns that report into
 * lines on err and an exit code. The command itself only supplies the standard time bound and the
 * stderr sink.
 */
#include "vyn/cli/handlers/endpoint/stop.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/handlers/endpoint/node_label.hpp"
#include "vyn/cli/handlers/endpoint/purge_endpoint.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/custody/stop_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"

namespace vyn::cli {

// Prints nothing and tells the caller everything through the report. A root or directory that
// cannot be resolved is reported the same way as an endpoint that does not exist.
StopReport stop_endpoint(std::string_view id, std::chrono::milliseconds bound) {
    auto root = store::endpoint_root_dir();
    if (!root) return StopNoSuchEndpoint{};
    // Any single trace of the endpoint is enough to go on, so leftovers of a session that is
    // already gone can still be cleaned up. With no trace at all, nothing is touched.
    if (!endpoint_presence_evidence(*root, id).any()) return StopNoSuchEndpoint{};
    auto dir = store::endpoint_dir_in(*root, id);
    if (!dir) return StopNoSuchEndpoint{};

    // Held until the record is stamped down: in between, the record still
    // reads online and active over a session that is going away.
    const store::StopIntentScope intent(*dir);
    StopStopped stopped;
    std::error_code ec;
    // False when there was no marker to remove, which later becomes a note on the STOPPED line and
    // not a failure.
    stopped.ready_removed = std::filesystem::remove(store::ready_marker_in(*dir), ec) && !ec;

    const KillOutcome outcome = kill_hosted_subtree(id, bound);
    // Returns before the registry and the record are touched, because a session that outlived the
    // bound still owns both. The pid is filled in only when the outcome carries the Survived tag.
    if (outcome.is_survived())
        return StopSurvived{outcome.tag == KillTag::Survived ? std::optional<std::uint32_t>(outcome.root_pid)
                                                             : std::nullopt};

    // Looked up first so that the flag means an address really was registered and has been
    // removed. An endpoint without one simply gets no note.
    if (store::registry_lookup_address(id, *root))
        stopped.address_unregistered = store::registry_remove(id, *root).has_value();
    // A record that is gone has nothing to stamp down; one that is there and
    // cannot be written still reads as the session it no longer is.
    if (auto stamped = store::info_mark_suspended(*dir, std::nullopt); !stamped && store::info_read(*dir))
        stopped.record_error = stamped.error().text();
    brain::registryhost::advertise_now_touch();
    // The row named a root process that was no longer the session's, so the stop counts as done
    // and the pid is kept for the message.
    if (outcome.tag == KillTag::StaleRow) stopped.stale_root_pid = outcome.root_pid;
    return stopped;
}

// Exit code 2 means the id was malformed, 1 that the session survived or nothing was found, and 0
// that it was stopped, even when the record could not be stamped.
int endpoint_stop_run(std::string_view id, std::chrono::milliseconds bound, proto::Sink& err) {
    if (auto valid = proto::validate_endpoint_id(id); !valid) {
        (void)proto::emit_line(err, fmt::format("INVALID_ID:{}: {}", id, valid.error().text()));
        return 2;
    }
    const StopReport report = stop_endpoint(id, bound);
    if (const auto* stopped = std::get_if<StopStopped>(&report)) {
        if (stopped->stale_root_pid)
            (void)proto::emit_line(err, describe_stale_row("STOPPED", id, *stopped->stale_root_pid));
        // Notes are joined into one bracketed suffix. With no marker and a removed address, the
        // line for scout reads "STOPPED:scout (no ready marker; address unregistered)"; without
        // notes it is just "STOPPED:scout".
        std::vector<std::string> notes;
        if (!stopped->ready_removed) notes.emplace_back("no ready marker");
        if (stopped->address_unregistered) notes.emplace_back("address unregistered");
        // The session is gone, but its record says otherwise: said before the
        // stop's own line, which stands (the session did end).
        if (stopped->record_error)
            (void)proto::emit_line(
                err,
                fmt::format("STOP_RECORD_WARN:{}: the session was ended, but its record could not be stamped "
                            "down ({}) — it may still read online; fix the endpoint folder and run `vyn "
                            "endpoint stop {}` again",
                            id, *stopped->record_error, id));
        (void)proto::emit_line(err, notes.empty() ? fmt::format("STOPPED:{}", id)
                                                  : fmt::format("STOPPED:{} ({})", id, fmt::join(notes, "; ")));
        return 0;
    }
    // The report has three alternatives, so whatever passes this test is the no such endpoint case
    // handled last.
    if (const auto* survived = std::get_if<StopSurvived>(&report)) {
        (void)proto::emit_line(err, describe_scoped_kill("STOP", id, survived->root_pid));
        return 1;
    }
    (void)proto::emit_line(err, fmt::format("NO_SUCH_ENDPOINT:{}: nothing by that id exists on {} \u2014 no ready "
                                            "marker, no perch record, no registered address, no broker session "
                                            "row. Nothing was stopped.",
                                            id, this_node_label()));
    return 1;
}

int endpoint_stop_command(std::string_view id) {
    proto::StderrSink err;
    return endpoint_stop_run(id, teardown_bound, err);
}

void endpoint_action::define_stop(Command& cmd) {
    constexpr const char* about = "Stop an endpoint outright (spool and history preserved)";
    // Required here, unlike in shutdown: a stop never falls back to the session's own endpoint.
    cmd.arg(positional(&Stop::id).required().help("Perch id to stop"))
        .about(about)
        .long_about(paragraphs(
            about, {"Ends the session without waiting for it to respond — the way out of a session that has "
                    "hung. No final context save is taken, so prefer `shutdown` when the session is still "
                    "answering. The endpoint's spool and history are kept, and it can be started again "
                    "afterwards."}));
}

int endpoint_action::handle_stop(const Stop& stop, const Invocation&) {
    return endpoint_stop_command(stop.id);
}

}  // namespace vyn::cli
