#include "vyn/cli/wansend/presence.hpp"

#include <fmt/format.h>

#include "vyn/cli/wansend/frame.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli::wansend {

namespace {

// A step's result as the trace shows it: Ok(()) or Err("...").
std::string presence_step_result(const std::optional<std::string>& error) {
    if (!error) return "Ok(())";
    return fmt::format("Err({})", proto::string_debug_form(*error));
}

}  // namespace

std::uint8_t presence_fold_silent(net::xnode::PresenceOutcome answer) {
    using net::xnode::PresenceOutcome;
    switch (answer) {
        case PresenceOutcome::Listening:
            return presence_listening;
        case PresenceOutcome::Busy:
            return presence_busy;
        case PresenceOutcome::Offline:
            return presence_offline;
        case PresenceOutcome::Unknown:
        case PresenceOutcome::PeerSilent:
            return presence_unknown;
    }
    return presence_unknown;
}

std::uint8_t presence_probe_cli(const std::filesystem::path& home, std::string_view endpoint,
                                std::string_view node, std::string_view asker, std::string_view probe_id) {
    const auto budget_ms = carrier_read_deadline.count();
    {
        auto stage = store::roster_wait_begin("presence.ensure_broker", "startup_accumulated_sleeps_not_wall");
        stage.line(fmt::format("endpoint={} node={} probe={} producer=ensure_running", endpoint, node, probe_id));
        auto up = daemon::daemon_autostart_if_needed(daemon::daemon_control_for_home(home));
        stage.finish(fmt::format("outcome={}",
                                 presence_step_result(up ? std::nullopt : std::optional(up.error().text()))));
        if (!up) return presence_unknown;
    }

    std::optional<wire::BrokerClient> client;
    {
        auto stage = store::roster_wait_begin("presence.ipc_connect_hello", "none_before_carrier_installed");
        auto connected = wire::broker_connect_with_reader(
            daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker), unix_now_ms(),
            carrier_read_deadline, /*quiet=*/!wire::pump_trace_enabled());
        stage.finish(fmt::format(
            "outcome={} carrier_budget_ms={}",
            presence_step_result(connected ? std::nullopt : std::optional(connected.error().text())), budget_ms));
        if (!connected) return presence_unknown;
        client.emplace(std::move(*connected));
    }

    std::optional<proto::Json> address;
    {
        auto stage = store::roster_wait_begin("presence.route", "none");
        address = route_node_address(home, node);
        stage.finish(address ? "outcome=address" : "outcome=no_address");
        if (!address) return presence_unknown;
    }

    std::optional<net::xnode::Peer> peer;
    {
        auto stage = store::roster_wait_begin("presence.dial",
                                              "carrier_wall_reply_includes_broker_permit_quic_membership");
        stage.line(fmt::format("budget_ms={} producer=net_dial_requested broker_substages=not_observed", budget_ms));
        auto dialed = wire::broker_net_dial(*client, *address);
        stage.finish(fmt::format("outcome={}",
                                 presence_step_result(dialed ? std::nullopt : std::optional(dialed.error().text()))));
        if (!dialed) return presence_unknown;
        peer = net::xnode::Peer::of(*dialed);
        if (peer->node_id.empty()) peer->node_id = std::string(node);
    }

    auto stage = store::roster_wait_begin("presence.request", "per_operation_carrier_and_rearmed_peer_reply");
    const auto record =
        net::wire::presence_record_new(std::string(probe_id), std::string(asker), std::string(endpoint));
    auto answer = net::xnode::presence_probe(*client, *peer, record);
    if (!answer) {
        stage.finish(fmt::format("outcome=error error={} producer=request_returned", answer.error().text()));
        return presence_unknown;
    }
    const auto name = net::xnode::presence_outcome_name(*answer);
    stage.finish(*answer == net::xnode::PresenceOutcome::PeerSilent
                     ? std::string("outcome=PeerSilent producer=request_returned")
                     : fmt::format("outcome=Answered({}) producer=request_returned", name));
    return presence_fold_silent(*answer);
}

}  // namespace vyn::cli::wansend
