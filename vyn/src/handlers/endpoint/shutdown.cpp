/*
 * Shuts down a local endpoint in an orderly way: a suspend first, then a teardown of the hosted
 * processes, then the records are brought into line. The suspend, the teardown and the lookup of
 * the session's own endpoint are passed in as callbacks, so the sequence can run with substitutes.
 * The exit code is the suspend's own unless the id is refused, a directory cannot be resolved or
 * the session survives.
 */
#include "vyn/cli/handlers/endpoint/shutdown.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/handlers/endpoint/wake_suspend.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/net/rest/rest_record.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/custody/stop_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"

namespace vyn::cli {

// Binds the sequence to the real operations. The teardown uses the same time bound as the stop
// command.
ShutdownSteps shutdown_steps_default() {
    ShutdownSteps steps;
    steps.suspend = [](std::string_view id) {
        return endpoint_wake_suspend_command(id, net::rest::RestEvent::Suspend, "SHUTDOWN", false);
    };
    steps.teardown = [](std::string_view id) { return kill_hosted_subtree(id, teardown_bound); };
    steps.own_endpoint = [] { return msg::resolve_session_endpoint(); };
    return steps;
}

int endpoint_shutdown_run(const std::optional<std::string>& given, const ShutdownSteps& steps, proto::Sink& err) {
    std::optional<std::string> id = given;
    // Asked only when no id was given; inside a session, the plain command therefore shuts down
    // that session's endpoint.
    if (!id) id = steps.own_endpoint();
    if (!id) {
        (void)proto::emit_line(err, "NO_SELF: shutdown needs an endpoint (vyn endpoint shutdown <id> or $QAV_SESSION_ID)");
        return 1;
    }
    // Has to precede the general id check: an address like scout@node then gets the hint about
    // remote suspend and exit code 1 instead of a bare INVALID_ID with code 2.
    if (id->find_first_of("@:") != std::string::npos) {
        (void)proto::emit_line(err, fmt::format("LOCAL_ONLY:{0} \u2014 shutdown is an endpoint's own verb; use `vyn "
                                                "endpoint suspend {0}` remotely",
                                                *id));
        return 1;
    }
    if (auto valid = proto::validate_endpoint_id(*id); !valid) {
        (void)proto::emit_line(err, fmt::format("INVALID_ID:{}: {}", *id, valid.error().text()));
        return 2;
    }
    auto root = store::endpoint_root_dir();
    if (!root) {
        (void)proto::emit_line(err, fmt::format("SHUTDOWN_FAIL:{}: {}", *id, root.error().text()));
        return 1;
    }
    auto dir = store::endpoint_dir_in(*root, *id);
    if (!dir) {
        (void)proto::emit_line(err, fmt::format("INVALID_ID:{}: {}", *id, dir.error().text()));
        return 2;
    }

    // Lives until the function returns, so the intent covers the suspend, the teardown and the
    // final stamp.
    const store::StopIntentScope intent(*dir);
    std::error_code ec;
    // The error code is ignored: a marker that was never there is no reason to stop.
    std::filesystem::remove(store::ready_marker_in(*dir), ec);
    std::optional<std::string> session_id;
    // Taken before the suspend and the teardown, so the final stamp gets the session id as the
    // record held it at the start. An empty id is treated as none.
    if (auto record = store::info_read(*dir); record && !record->session_id.empty()) session_id = record->session_id;

    // A failing suspend does not hold the teardown back; its code is still the answer.
    const int suspended = steps.suspend(*id);
    const KillOutcome outcome = steps.teardown(*id);
    // A surviving session is still running, so its address and record are left alone. The root pid
    // is passed on only for the Survived tag; the other surviving outcome is described without
    // one.
    if (outcome.is_survived()) {
        (void)proto::emit_line(
            err, describe_scoped_kill("SHUTDOWN", *id,
                                      outcome.tag == KillTag::Survived ? std::optional<std::uint32_t>(outcome.root_pid)
                                                                       : std::nullopt));
        return 1;
    }
    // With nothing hosted there was no session to end, and the suspend's result is the whole
    // answer.
    if (outcome.tag == KillTag::NotHosted) return suspended;
    // A stale row is reported but does not end the run; the cleanup below still applies.
    if (outcome.tag == KillTag::StaleRow)
        (void)proto::emit_line(err, describe_stale_row("SUSPENDED", *id, outcome.root_pid));

    (void)store::registry_remove(*id, *root);
    (void)store::info_mark_suspended(*dir, session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
    brain::registryhost::advertise_now_touch();
    // If the suspend returned 1 and the teardown then ended the session, the records are cleaned
    // up and the command still exits with 1.
    return suspended;
}

int endpoint_shutdown_command(const std::optional<std::string>& id) {
    proto::StderrSink err;
    return endpoint_shutdown_run(id, shutdown_steps_default(), err);
}

void endpoint_action::define_shutdown(Command& cmd) {
    constexpr const char* about = "Gracefully shut down an agent's own endpoint";
    // Not marked as required, because a missing id means the session's own endpoint.
    cmd.arg(positional(&Shutdown::id).help("The endpoint id (defaults to the session's own perch)"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"The final context save fires and persistent shells cascade offline first; the session is "
             "then ended and the endpoint reports suspended. The preferred way to stop an endpoint — "
             "`stop` is the escalation for a session that has stopped responding."}));
}

int endpoint_action::handle_shutdown(const Shutdown& shutdown, const Invocation&) {
    return endpoint_shutdown_command(shutdown.id);
}

}  // namespace vyn::cli
