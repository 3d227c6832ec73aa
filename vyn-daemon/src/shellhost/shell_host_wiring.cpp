#include "vyn/daemon/shellhost/shell_host_wiring.hpp"

#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/hubs/shellhost/shell_host.hpp"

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
    env.launch_route = [](std::string_view, std::string_view, const std::filesystem::path&) {
        return hubs::LaunchRouteOutcome{hubs::LaunchRouteOutcome::Kind::NotAccepted,
                                        std::string(drive_hub_not_built), 0};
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

}  // namespace vyn::daemon
