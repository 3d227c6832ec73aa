#include "vyn/daemon/brainproc/shell_wake_wiring.hpp"

#include <memory>
#include <thread>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/lifecycle/notif_wiring.hpp"
#include "vyn/daemon/lifecycle/rest_state.hpp"
#include "vyn/daemon/shellhost/shell_host_wiring.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::daemon {

namespace {

namespace sw = brain::shellwake;

// The shell host's waker table behind the operations shell wake uses.
sw::WakerTableOps shell_wake_table(const std::filesystem::path& root, const hubs::ShellHostEnv& host) {
    auto table = std::make_shared<hubs::WakerTable>();
    sw::WakerTableOps ops;
    ops.keys = [table] { return table->keys(); };
    ops.is_running = [table](std::string_view owner, std::string_view shell) {
        return table->is_running(owner, shell);
    };
    ops.track = [table](std::string_view owner, std::string_view shell, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<std::atomic<bool>> finished, std::thread thread) {
        hubs::WakerEntry entry;
        entry.stop = std::move(stop);
        entry.finished = std::move(finished);
        entry.thread = std::move(thread);
        table->track(owner, shell, std::move(entry));
    };
    ops.retire = [table, root, host](std::string_view owner, std::string_view shell) {
        table->retire(root, owner, shell, host, sw::waker_retire_wait);
    };
    return ops;
}

}  // namespace

sw::ShellWakeEnv shell_wake_env_for_home(const std::filesystem::path& home) {
    sw::ShellWakeEnv env;
    env.home = home;
    env.endpoint_root = store::endpoint_root_dir_in(home);
    env.adapters = store::adapters_dir_in(home);
    env.broker_socket = daemon_socket_name_in(home, DaemonSocket::Broker);
    const auto host = shell_host_env();
    const auto adapters = env.adapters;
    const auto root = env.endpoint_root;
    env.shell_section = [adapters](std::string_view option) { return hubs::shell_manifest_section(adapters, option); };
    env.adapter_dir = [adapters](std::string_view option) -> std::optional<std::filesystem::path> {
        auto loaded = hubs::shell_adapter_load(adapters, option);
        if (!loaded) return std::nullopt;
        return loaded->adapter_dir;
    };
    env.shell_live_pid = [host](const std::filesystem::path& dir) { return hubs::shell_live_pid(dir, host); };
    env.shell_spawn = [host](const sw::ShellSpawnArgs& args) {
        return hubs::shell_spawn(hubs::ShellLaunchArgs{args.endpoint_root, args.owner, args.shell, args.adapter_name,
                                                       args.adapter_dir, args.section},
                                 host);
    };
    env.waker_kill_recorded = [host](const std::filesystem::path& dir) { hubs::waker_kill_recorded(dir, host); };
    env.waker_pid_write = [](const std::filesystem::path& dir, std::uint32_t pid) { hubs::waker_pid_write(dir, pid); };
    env.link_token_mint = [] { return hubs::link_token_mint(); };
    env.waker_table_new = [root, host] { return shell_wake_table(root, host); };
    env.rest_state = [](const std::filesystem::path& owner_dir) -> std::optional<sw::OwnerRest> {
        auto view = lifecycle::endpoint_rest_state_read(owner_dir);
        if (!view) return std::nullopt;
        switch (view->state) {
            case lifecycle::RestState::Active: return sw::OwnerRest::Active;
            case lifecycle::RestState::Dormant: return sw::OwnerRest::Dormant;
            case lifecycle::RestState::Suspended: return sw::OwnerRest::Suspended;
        }
        return std::nullopt;
    };
    // The same transition a peer's wake at the REST edge runs.
    env.rest_wake = [home](std::string_view owner) -> std::expected<void, std::string> {
        auto shift = lifecycle::endpoint_rest_transition_in(home, owner, lifecycle::RestEvent::wake(), std::nullopt,
                                                            std::nullopt,
                                                            lifecycle::rest_hooks_with_notifications({}),
                                                            wire::now_unix_ms());
        if (!shift) return std::unexpected(shift.error());
        return {};
    };
    return env;
}

brain::ServiceStarter shell_wake_starter(const std::filesystem::path& home) {
    return {"shell-wake", [home](std::shared_ptr<std::atomic<bool>> stop, brain::StartReason) {
                std::thread([home, stop] {
                    sys::set_thread_name("shell-wake");
                    brain::shellwake::shell_wake_supervisor(shell_wake_env_for_home(home), *stop);
                }).detach();
            }};
}

}  // namespace vyn::daemon
