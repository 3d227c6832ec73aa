// `vyn node status`: the report (handlers/node/status_report.cpp), or, with
// VYN_RC_HITCH_DIAG=1, the rc-hitch diversion: whether the broker's reactor
// responds, and how fast.
#include "vyn/cli/handlers/node/status.hpp"

#include <nlohmann/json.hpp>

#include "vyn/cli/core/json_view.hpp"
#include "vyn/cli/groups/node.hpp"
#include "vyn/cli/handlers/node/status_report.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/home.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

constexpr auto rc_hitch_probe_limit = std::chrono::seconds(2);

}  // namespace

RcHitchDoc rc_hitch_document(const ReactorProbe& probe) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = probe();
    RcHitchDoc out;
    if (reply && reply->is_object()) {
        out.doc = std::move(*reply);
    } else {
        out.doc = JsonDoc::object();
        out.doc["diagnostic"] = "rc-hitch";
        out.doc["probe_error"] = reply ? std::string("the reply is not an object") : reply.error();
        out.code = 1;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // ordered_json keeps an existing member in its place and appends a new one.
    out.doc["query_elapsed_ms"] = static_cast<std::uint64_t>(elapsed.count());
    return out;
}

std::expected<JsonDoc, std::string> probe_broker_reactor() {
    auto home = store::home_dir();
    if (!home) return std::unexpected(home.error().text());
    const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
    auto client = wire::broker_connect_with_reader(
        daemon::daemon_socket_name_in(*home, daemon::DaemonSocket::Broker), now_ms,
        std::chrono::duration_cast<std::chrono::milliseconds>(rc_hitch_probe_limit), true);
    if (!client) return std::unexpected(client.error().text());
    auto diag = wire::broker_net_reactor_diag(*client);
    if (!diag) return std::unexpected(diag.error().text());
    return std::move(*diag);
}

void node_action::define_status(Command& cmd) {
    cmd.about("Node status: daemon state, member subnets, local endpoints (the bare `vyn node` view)");
}

int node_action::handle_status(const Status& status, const Invocation& invocation) {
    if (proto::tunable_on("VYN_RC_HITCH_DIAG")) {
        auto result = rc_hitch_document(probe_broker_reactor);
        // The probe's outcome is the answer; a failed print does not change it.
        (void)print_json_document(result.doc);
        return result.code;
    }
    (void)status;
    return node_status_command(invocation.json);
}

}  // namespace vyn::cli
