#include "vyn/daemon/shellhost/shell_host_wiring.hpp"

#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/broker/attach_observer.hpp"
#include "vyn/hubs/drivehub/drive_client.hpp"
#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/tunnelhub/tunnel_client.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/hubs/shellroute/launch_route.hpp"
#include "vyn/hubs/shelllink/link_ops.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/spool.hpp"

namespace vyn::daemon {

hubs::ShellHostEnv shell_host_env() {
    hubs::ShellHostEnv env;
    env.ensure_daemon = []() -> std::expected<void, std::string> {
        if (auto up = daemon_autostart_if_needed(); !up) return std::unexpected(up.error().text());
        return {};
    };
    env.broker_socket = []() -> std::expected<std::string, std::string> {
        auto name = broker_socket_name();
        if (!name) return std::unexpected(name.error().text());
        return *name;
    };
    env.launch_route = [](std::string_view owner, std::string_view shell, const std::filesystem::path& root) {
        using Kind = hubs::LaunchRouteOutcome::Kind;
        auto socket = drive_socket_name();
        if (!socket) return hubs::LaunchRouteOutcome{Kind::NotAccepted, socket.error().text(), 0};
        auto routed = hubs::shell_launch_route_default(*socket, owner, shell, root);
        if (routed) return hubs::LaunchRouteOutcome{Kind::Launched, {}, *routed};
        using E = hubs::LaunchRouteError::Kind;
        switch (routed.error().kind) {
            case E::NeverAccepted:
                break;
            case E::Unanswered:
                return hubs::LaunchRouteOutcome{Kind::Unanswered, routed.error().text, 0};
            case E::Failed:
                return hubs::LaunchRouteOutcome{Kind::Failed, routed.error().text, 0};
            case E::OutcomeUnknown:
                return hubs::LaunchRouteOutcome{Kind::Indeterminate, routed.error().text, 0};
        }
        return hubs::LaunchRouteOutcome{Kind::NotAccepted, routed.error().text, 0};
    };
    // A clear that cannot reach the hub leaves nothing behind worth keeping:
    // the hub's state dies with its daemon.
    env.drive_clear = [](std::string_view owner, std::string_view shell) {
        if (auto socket = drive_socket_name()) (void)hubs::drive_clear(*socket, owner, shell);
    };
    env.tunnel_clear = [](std::string_view owner, std::string_view shell) {
        if (auto socket = tunnel_socket_name()) (void)hubs::tunnel_clear(*socket, owner, shell);
    };
    return env;
}

lifecycle::RestHooks rest_hooks_with_shells(lifecycle::RestHooks hooks, const std::filesystem::path& adapters,
                                            hubs::ShellHostEnv env) {
    hooks.shell_cascade = [adapters, env = std::move(env)](const std::filesystem::path& endpoint_root,
                                                           std::string_view id, bool suspending,
                                                           bool waking) {
        return hubs::shell_reconcile_owner(endpoint_root, id, adapters, suspending, waking, env);
    };
    return hooks;
}

hubs::LinkEnv link_env_in(const std::filesystem::path& home) {
    hubs::LinkEnv env;
    env.shell = shell_host_env();
    env.adapters = store::adapters_dir_in(home);
    env.node_id = [home] { return store::local_node_id_or_empty_at(store::node_key_path_in(home)); };
    env.grants = [home] { return policy::grants::grant_store_load_at(store::grants_path_in(home)); };
    env.drive_write = [socket = daemon_socket_name_in(home, DaemonSocket::Drive)](
                          std::string_view owner, std::string_view shell, std::string_view token,
                          std::string_view event) { return hubs::drive_write(socket, owner, shell, token, event); };
    const auto tunnel_socket = daemon_socket_name_in(home, DaemonSocket::Tunnel);
    env.tunnel_ensure = [tunnel_socket](std::string_view owner, std::string_view shell,
                                        std::string_view token) -> std::expected<void, std::string> {
        auto ensured = hubs::tunnel_ensure(tunnel_socket, owner, shell, token);
        if (!ensured) return std::unexpected(ensured.error());
        return {};
    };
    env.tunnel_resolve = [tunnel_socket](std::string_view owner, std::string_view shell,
                                         std::string_view token) -> std::optional<std::string> {
        auto resolved = hubs::tunnel_resolve(tunnel_socket, owner, shell, hubs::TunnelEnd::Owner, token);
        if (!resolved || !*resolved) return std::nullopt;
        return std::to_string(**resolved);
    };
    return env;
}

hubs::ShellLaunchServeEnv shell_launch_serve_env_in(const std::filesystem::path& home) {
    hubs::ShellLaunchServeEnv env;
    env.daemon_root = store::endpoint_root_dir_in(home);
    auto link = std::make_shared<hubs::LinkEnv>(link_env_in(home));
    env.declares_receipt = [link](const std::filesystem::path& root, std::string_view owner,
                                  std::string_view shell) -> std::expected<bool, std::string> {
        auto resolved = hubs::shell_instance_resolve(root, owner, shell, *link);
        if (!resolved) return std::unexpected(resolved.error().debug());
        return resolved->section.command_receipt.has_value() &&
               *resolved->section.command_receipt != runtime::manifest::CommandReceipt::Relay;
    };
    env.launch = [link](const std::filesystem::path& root, std::string_view owner,
                        std::string_view shell) -> std::expected<std::uint32_t, std::string> {
        auto launched = hubs::shell_launch_for_hub(root, owner, shell, *link);
        if (!launched) return std::unexpected(launched.error());
        return launched->pid;
    };
    return env;
}

std::function<std::expected<void, std::string>(std::shared_ptr<broker::BrokerState>)> attach_observer_facility(
    const std::filesystem::path& home) {
    return [home](std::shared_ptr<broker::BrokerState> state) -> std::expected<void, std::string> {
        if (!state) return std::unexpected(std::string("no broker"));
        const auto root = store::endpoint_root_dir_in(home);
        broker::AttachObserverHooks hooks;
        hooks.linked_shells = [root](std::string_view owner) {
            std::vector<std::pair<std::string, std::string>> linked;
            for (const auto& entry : store::shell_list(root, owner)) {
                auto dir = store::shell_entry_path(root, owner, entry.name);
                if (!dir || !store::shell_is_online(*dir, entry.info)) continue;
                if (auto token = hubs::shell_link_token_read(*dir)) linked.emplace_back(entry.name, *token);
            }
            return linked;
        };
        hooks.attach_write = [socket = daemon_socket_name_in(home, DaemonSocket::Drive)](
                                 const broker::ShellAttachEvent& event) {
            std::optional<std::string_view> controller;
            if (event.state.controller_node) controller = *event.state.controller_node;
            std::optional<std::string_view> changed;
            if (event.changed_by) changed = *event.changed_by;
            // The send's outcome is never read: a shell that misses one
            // attach frame gets the next one.
            const auto frame = hubs::shellchan_render_attach(event.owner, event.state.controlled,
                                                             event.state.viewers, controller,
                                                             event.state.viewer_nodes, changed);
            (void)hubs::drive_attach_write(socket, event.owner, event.shell, event.token, frame);
        };
        hooks.spool_notice = [root](std::string_view endpoint,
                                    std::string_view event) -> std::expected<void, std::string> {
            auto dir = store::endpoint_dir_in(root, endpoint);
            if (!dir) return std::unexpected(dir.error().text());
            auto spooled = store::spool_enqueue_with(*dir, "vyn", event, "active_only", "any", false);
            if (!spooled) return std::unexpected(spooled.error().text());
            return {};
        };
        const auto local_node = store::local_node_id_or_empty_at(store::node_key_path_in(home));
        // The daemon's end ends the process, and the thread with it.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        return broker::attach_observer_start(
            stop, [state, local_node] { return broker::broker_attach_snapshot(*state, local_node); },
            std::move(hooks));
    };
}

hubs::DriveHubRoutes drive_hub_routes_in(const std::filesystem::path& home) {
    hubs::DriveHubRoutes routes;
    auto env = std::make_shared<const hubs::ShellLaunchServeEnv>(shell_launch_serve_env_in(home));
    routes.shell_launch = [env](const wire::Envelope& request, const wire::Stream& conn) {
        // A request that does not read is closed unanswered: its asker then
        // reports the launch as never accepted and may start it itself.
        auto req = hubs::shell_launch_req_decode(request.payload);
        if (!req) return;
        (void)hubs::shell_launch_serve(conn, *req, *env);
    };
    return routes;
}

}  // namespace vyn::daemon
