#include "vyn/daemon/brainproc/brain_entry.hpp"

#include <fmt/format.h>

#include <thread>

#include "vyn/brain/dispatch/dispatch_starter.hpp"
#include "vyn/brain/registryhost/registry_host_starter.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/lifecycle/activity_watch.hpp"
#include "vyn/daemon/stderr_log.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/exec/session_env.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::daemon {

namespace {

// The services of this build, in the order they start. The shell-wake
// service, the live-agent host and the project index writer join this table
// when they are built.
std::vector<brain::ServiceStarter> brain_services() {
    return {
        {"activity",
         [](std::shared_ptr<std::atomic<bool>> stop, brain::StartReason) {
             std::thread([stop] {
                 sys::set_thread_name("activity-watch");
                 lifecycle::activity_watch(*stop);
             }).detach();
         }},
    };
}

// What the registry host reaches in the daemon. The visibility scan does
// nothing until its owner is built.
brain::registryhost::RegistryHostHooks registry_host_hooks(const std::filesystem::path& home) {
    brain::registryhost::RegistryHostHooks hooks;
    hooks.resources_blurb = [home] {
        return daemon_config_read(daemon_config_path_in(home)).resources_blurb;
    };
    hooks.engine_room_discoverable = [] { return policy::engineroom::engine_room_advertisable(); };
    return hooks;
}

// The hand-off table of inbound streams. The kinds whose receivers are not in
// this build (the message receiver among them) are answered as not served.
std::shared_ptr<const brain::dispatch::DispatchHandlers> dispatch_handlers() {
    return std::make_shared<const brain::dispatch::DispatchHandlers>();
}

// The net consumers of this build, in the order they start: the registry host
// first, so that the consumers after it find it in `registry_host`, then the
// dispatcher. The peer pump joins this table when it is built.
std::vector<brain::NetConsumerStarter> brain_net_consumers(
    const std::filesystem::path& home,
    const std::shared_ptr<brain::registryhost::RegistryHostSlot>& registry_host) {
    return {
        brain::registryhost::registry_host_starter(
            home, [home] { return registry_host_hooks(home); }, registry_host),
        brain::dispatch::dispatch_starter(home, dispatch_handlers()),
    };
}

}  // namespace

brain::BrainEnv brain_env_for_home(const std::filesystem::path& home) {
    brain::BrainEnv env;
    env.broker_socket = daemon_socket_name_in(home, DaemonSocket::Broker);
    env.ready_path = brain_ready_path_in(home);
    env.services = brain_services();
    env.net_consumers = brain_net_consumers(home, std::make_shared<brain::registryhost::RegistryHostSlot>());
    env.peer_pump_on = [home] { return daemon_config_read(daemon_config_path_in(home)).peer_pump; };
    return env;
}

int node_brain_entry(std::uint64_t generation, std::string_view reason_text) {
    runtime::scrub_session_env();
    // Kept on the live log while other processes rotate it, as the daemon's is.
    std::optional<StderrLogFollower> follower;
    if (auto live = stderr_log_persist(kStderrLogRoleBrain, generation))
        if (auto started = StderrLogFollower::start(*live)) follower.emplace(std::move(*started));
    auto home = store::home_dir();
    if (!home) {
        (void)proto::emit_line(fmt::format("BRAIN_EXIT: {}", home.error().text()));
        return 1;
    }
    const auto error =
        brain::brain_main(brain_env_for_home(*home), generation, brain::start_reason_parse(reason_text));
    (void)proto::emit_line(fmt::format("BRAIN_EXIT: {}", error));
    return 1;
}

}  // namespace vyn::daemon
