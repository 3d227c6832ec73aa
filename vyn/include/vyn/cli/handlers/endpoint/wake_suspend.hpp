// Moving an endpoint between its rest states: `vyn endpoint suspend|wake`, and
// the suspend that `vyn endpoint shutdown` runs under its own label. A bare id
// is changed here when this node hosts it, else routed through the registry to
// the node that does; a qualified id goes to its node's REST edge directly.
#pragma once

#include <string_view>

namespace vyn::net::rest {
enum class RestEvent;
}
namespace vyn::proto {
class Sink;
}
namespace vyn::cli::wansend {
template <class Payload>
struct RemoteCallOutcome;
struct ReplyTexts;
}

namespace vyn::cli {

// `label` starts every outcome line ("SUSPENDED", "WOKE", "SHUTDOWN");
// `routing` says whether an endpoint hosted elsewhere may be reached. Lines go
// to standard error; the exit code is returned.
int endpoint_wake_suspend_command(std::string_view target, net::rest::RestEvent event, std::string_view label, bool routing);

// The REST edge of the target's node, asked to take the event `word`
// ("suspend" or "wake"); reports under `label` and returns the exit code.
int rest_edge_remote(std::string_view target, std::string_view word, std::string_view label);

// The line and exit code of the REST edge's answer for `target`.
int rest_edge_remote_report(const wansend::RemoteCallOutcome<wansend::ReplyTexts>& out, std::string_view target,
                            std::string_view label, proto::Sink& err);

// Wakes "<id>@<node>" under "WOKE", routing on.
int wake_remote_endpoint(std::string_view id, std::string_view node);

}  // namespace vyn::cli
