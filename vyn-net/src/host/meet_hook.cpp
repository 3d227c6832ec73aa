/*
 * Builds a hook that starts a meet responder and hands back the call that stops it, which the host
 * must run before the meet runtime stops.
 */
#include "vyn/net/host/net_host.hpp"
#include "vyn/net/pairing/meet_responder.hpp"

namespace vyn::net::host {

std::function<std::function<void()>(const MeetResponderStart& start)> meet_responder_hook() {
    return [](const MeetResponderStart& start) -> std::function<void()> {
        MeetResponderConfig config;
        config.relay = start.relay;
        config.bind_mode = start.bind_mode;
        config.no_local_discovery = start.no_local_discovery;
        config.settings = start.settings;
        // Held by shared pointer since std::function copies its callable: copies of the stop call
        // share one handle.
        auto handle = std::make_shared<MeetResponderHandle>(
            meet_responder_start(start.meet_runtime, start.endpoint, std::move(config)));
        return [handle] { meet_responder_stop(*handle); };
    };
}

}  // namespace vyn::net::host
