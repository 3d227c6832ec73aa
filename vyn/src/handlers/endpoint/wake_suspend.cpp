#include "vyn/cli/handlers/endpoint/wake_suspend.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/handlers/endpoint/rest_route.hpp"
#include "vyn/cli/handlers/endpoint/rest_words.hpp"
#include "vyn/cli/brokerlink/broker_session.hpp"
#include "vyn/cli/wansend/remote_call.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/lifecycle/notif_wiring.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/net/rest/rest_record.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli {

namespace {

daemon::lifecycle::RestEvent wake_suspend_lifecycle_event(net::rest::RestEvent event) {
    return event == net::rest::RestEvent::Suspend ? daemon::lifecycle::RestEvent::suspend()
                                                  : daemon::lifecycle::RestEvent::wake();
}

// A suspend asks the broker whether it holds a live session for the id; no
// broker or no answer, no hint (the record's own liveness decides). Never
// starts a daemon.
std::optional<bool> wake_suspend_live_hint(std::string_view id) {
    auto client = connect_broker_client();
    if (!client) return std::nullopt;
    return broker_session_is_live(*client, id);
}

int wake_suspend_local_path(std::string_view id, net::rest::RestEvent event, std::string_view label, bool routing) {
    RestTransitionOptions options;
    options.default_period_ms = daemon::daemon_config_load().auto_suspend_after_ms;
    if (event == net::rest::RestEvent::Suspend) options.live_hint = wake_suspend_live_hint(id);
    // As when a peer asks: a wake surfaces the endpoint's pending notifications.
    options.hooks = daemon::lifecycle::rest_hooks_with_notifications({});
    const auto route = route_rest_transition(wake_suspend_lifecycle_event(event), options, routing, id);
    using K = RouteOutcome::Kind;
    switch (route.kind) {
        case K::Local:
            if (!route.shift) {
                proto::emit_line(fmt::format("NO_EDGE:{} (already in the target state)", id));
            } else {
                proto::emit_line(fmt::format("{}:{} ({} -> {})", label, id,
                                             daemon::lifecycle::rest_state_debug(route.shift->from),
                                             daemon::lifecycle::rest_state_debug(route.shift->to)));
            }
            if (event == net::rest::RestEvent::Wake) resume_note(id);
            return 0;
        case K::LocalFailed:
            proto::emit_line(fmt::format("{}_FAIL:{}: {}", label, id, route.error));
            return 1;
        case K::NoRemoteArm:
            proto::emit_line(fmt::format("{}_FAIL:{}: event has no remote arm", label, id));
            return 1;
        case K::NoInstance:
            proto::emit_line(fmt::format("NO_ENDPOINT:{}: no instance in any visible subnet", id));
            return 1;
        case K::AlreadyThere:
            proto::emit_line(fmt::format("{}:{} \u2014 already {} at {}", label, id,
                                         event == net::rest::RestEvent::Suspend ? "suspended" : "awake", route.text));
            return 0;
        case K::Remote:
            return rest_edge_remote(fmt::format("{}@{}", id, route.nodes.front()),
                                    net::rest::rest_event_word(event), label);
        case K::Ambiguous:
            proto::emit_line(route.text);
            return 1;
    }
    return 1;
}

}  // namespace

int rest_edge_remote_report(const wansend::RestCallOutcome& out, std::string_view target, std::string_view label,
                            proto::Sink& err) {
    // The peer's node id, change text and errors are another node's words.
    const std::string shown = daemon::lifecycle::listing_safe_text(target);
    const std::string node = daemon::lifecycle::listing_safe_text(out.node);
    auto line = [&err](std::string text) { (void)proto::emit_line(err, text); };
    using K = wansend::RestCallOutcome::Kind;
    switch (out.kind) {
        case K::Done:
            line(fmt::format("{}:{} ({}) at {}", label, shown,
                             daemon::lifecycle::listing_safe_text(out.payload.detail), node));
            return 0;
        case K::NoEdge:
            line(fmt::format("NO_EDGE:{} (already in the target state) at {}", shown, node));
            return 0;
        case K::Refused:
            line(fmt::format("{}_REFUSED:{}: {} closed the stream without a reply (access gate)", label, shown,
                             node));
            return 1;
        case K::Failed:
            line(fmt::format("{}_FAIL:{} at {}: {}", label, shown, node,
                             daemon::lifecycle::listing_safe_text(out.detail)));
            return 1;
        case K::Ambiguous:
            line(fmt::format("AMBIGUOUS:{} \u2014 {}", shown, daemon::lifecycle::listing_safe_text(out.text)));
            return 1;
        case K::NotRemote:
        case K::Local:
        case K::NotFound:
            line(fmt::format("NO_ENDPOINT:{}: no routable remote instance in any visible subnet", shown));
            return 1;
        case K::Error:
            break;
    }
    line(fmt::format("{}_FAIL:{}: {}", label, shown, daemon::lifecycle::listing_safe_text(out.text)));
    return 1;
}

int rest_edge_remote(std::string_view target, std::string_view word, std::string_view label) {
    proto::StderrSink err;
    auto home = store::home_dir();
    if (!home) {
        wansend::RestCallOutcome failed;
        failed.text = home.error().text();
        return rest_edge_remote_report(failed, target, label, err);
    }
    return rest_edge_remote_report(wansend::rest_edge_cli(*home, target, word), target, label, err);
}

int endpoint_wake_suspend_command(std::string_view target, net::rest::RestEvent event, std::string_view label,
                                  bool routing) {
    const std::string shown = daemon::lifecycle::listing_safe_text(target);
    // Before any path is made of the id or any node is dialed for it.
    if (target.find_first_of("@:") != std::string_view::npos) {
        if (auto addr = proto::parse_qualified_addr(target); !addr) {
            proto::emit_line(fmt::format("INVALID_ID:{}: {}", shown, addr.error().text()));
            return 2;
        }
        return rest_edge_remote(target, net::rest::rest_event_word(event), label);
    }
    if (auto valid = proto::validate_endpoint_id(target); !valid) {
        proto::emit_line(fmt::format("INVALID_ID:{}: {}", shown, valid.error().text()));
        return 2;
    }
    return wake_suspend_local_path(target, event, label, routing);
}

int wake_remote_endpoint(std::string_view id, std::string_view node) {
    return endpoint_wake_suspend_command(fmt::format("{}@{}", id, node), net::rest::RestEvent::Wake, "WOKE", true);
}

namespace endpoint_action {

namespace {

constexpr const char* peer_id_help = "The endpoint id (qualified `id@node` reaches a paired peer)";

}  // namespace

void define_suspend(Command& cmd) {
    constexpr const char* about = "Rest an endpoint cold (the suspend edge)";
    cmd.arg(positional(&Suspend::id).required().help(peer_id_help))
        .about(about)
        .long_about(paragraphs(
            about, {"The resting state machine's suspend edge. From dormant — or straight from active, in "
                    "which case the final context save still fires first. Accepts a qualified `id@node` to "
                    "suspend an instance on a paired peer.",
                    "The edge records the rest state and closes the endpoint's shells; it does not end a "
                    "hosted session, which runs on until `shutdown` (or `stop`) ends it."}));
}

int handle_suspend(const Suspend& record, const Invocation&) {
    return endpoint_wake_suspend_command(record.id, net::rest::RestEvent::Suspend, "SUSPENDED", true);
}

void define_wake(Command& cmd) {
    constexpr const char* about = "Wake a resting endpoint in place";
    cmd.arg(positional(&Wake::id).required().help(peer_id_help))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Re-activates the existing seat (state's already there — no fresh spawn), resurfaces "
             "undismissed notifications, and requests an immediate context freshness pull from trusted "
             "peers. Accepts a qualified `id@node` for an instance on a paired peer. The siblings are "
             "**start** (a NEW session on an endpoint that is offline) and **resume** (its latest "
             "session back)."}));
}

int handle_wake(const Wake& record, const Invocation&) {
    return endpoint_wake_suspend_command(record.id, net::rest::RestEvent::Wake, "WOKE", true);
}

}  // namespace endpoint_action

}  // namespace vyn::cli
