#include "vyn/daemon/brainproc/live_host_wiring.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "vyn/broker/session/adapter_apply.hpp"
#include "vyn/broker/session/publication_gate.hpp"
#include "vyn/daemon/daemon_config.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/drain_backoff.hpp"
#include "vyn/daemon/lifecycle/pulse_wiring.hpp"
#include "vyn/daemon/parked_drain.hpp"
#include "vyn/msg/broker_deliver.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/delivery_turn.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::daemon {

namespace {

// What could mend an endpoint whose drains type nothing: its spool, and the
// translation program of the adapter its record names.
DrainMarks drain_marks(const std::filesystem::path& home, const std::filesystem::path& root, std::string_view id) {
    DrainMarks marks;
    auto dir = store::endpoint_dir_in(root, id);
    if (!dir) return marks;
    marks.spool = parked_spool_files(*dir);
    marks.turn_refused = store::delivery_turn_refusal(*dir);
    auto info = store::info_read(*dir);
    if (!info || !info->adapter) return marks;
    const auto adapter = runtime::registry::split_adapter_option(*info->adapter).adapter;
    if (auto record = runtime::registry::registry_read_record(store::adapters_dir_in(home), adapter))
        marks.program = broker::translation_program_mark(record->source_dir);
    return marks;
}

}  // namespace

hubs::livehost::LiveHostEnv live_host_env_for_home(const std::filesystem::path& home) {
    using namespace hubs::livehost;
    LiveHostEnv env;
    env.home = home;
    env.broker_socket = daemon_socket_name_in(home, DaemonSocket::Broker);
    // Asked every pass: daemon.json is read again only once its stamp moved
    // (or stood less than a second, when a write in the same clock tick as the
    // read could have left it as it was).
    struct ConfigMemo {
        std::mutex mu;
        std::optional<sys::FileStamp> stamp;
        std::optional<LiveHostConfig> config;
    };
    env.config = [home, memo = std::make_shared<ConfigMemo>()] {
        const auto path = daemon_config_path_in(home);
        std::lock_guard lock(memo->mu);
        auto now = sys::file_stamp(path);
        const std::optional<sys::FileStamp> stamp = now ? std::optional<sys::FileStamp>(*now) : std::nullopt;
        if (memo->config && stamp == memo->stamp) return *memo->config;
        const auto file = daemon_config_read(path);
        LiveHostConfig config;
        config.worker_reap_ttl_secs = file.worker_reap_ttl_secs;
        config.pulse = lifecycle::pulse_config_from(file);
        const auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 (std::chrono::system_clock::now() - std::chrono::seconds(1)).time_since_epoch())
                                 .count();
        if (!stamp || stamp->mtime_ns <= settled) {
            memo->stamp = stamp;
            memo->config = config;
        } else {
            memo->config.reset();
        }
        return config;
    };
    const auto root = store::endpoint_root_dir_in(home);
    // The host asks for every endpoint every 5 s: a spool that has not
    // changed since it was found with nothing due is not opened again.
    // A drain that types nothing is tried again later and later, then not
    // until something that could mend the endpoint changed.
    auto backoff = std::make_shared<DrainBackoff>();
    env.parked_drain_due = [home, root, backoff, memo = std::make_shared<ParkedDrainMemo>()](std::string_view id) {
        if (!parked_drain_due(root, id, *memo)) {
            backoff->forget(id);
            return false;
        }
        return !backoff->failing(id) ||
               backoff->may_try(id, DrainBackoff::Clock::now(), drain_marks(home, root, id));
    };
    env.parked_drain = [home, root, backoff](std::string_view id) {
        if (inject_into_endpoint(home, root, id, wire::now_unix_ms()) > 0) {
            backoff->forget(id);
            return;
        }
        auto marks = drain_marks(home, root, id);
        // A drain kept out by what stands at its lock file's name is said
        // once, as its tries begin (and again once something changed).
        if (marks.turn_refused && !backoff->failing(id))
            (void)proto::emit_line(msg::delivery_turn_refused_line(id, *marks.turn_refused));
        if (auto line = backoff->typed_nothing(id, DrainBackoff::Clock::now(), std::move(marks)))
            (void)proto::emit_line(*line);
    };
    env.reconcile_gate = []() -> ReconcileRecorder {
        auto context = broker::reconcile_gate();
        if (!context) return {};
        return [context = std::move(*context)](const ReconcileObservation& seen) {
            std::optional<std::set<std::string>> live;
            if (seen.live) live.emplace(seen.live->begin(), seen.live->end());
            broker::reconcile_record(context, live, seen.offlined, seen.query_error);
        };
    };
    env.pulse_hooks = [home](brain::pulse::PulseHooks& hooks) {
        hooks = lifecycle::pulse_hooks_for_daemon(home);
    };
    return env;
}

brain::ServiceStarter live_host_starter(const std::filesystem::path& home) {
    return {
        "live-host", [home](std::shared_ptr<std::atomic<bool>> stop, brain::StartReason reason) {
            hubs::livehost::livehost_spawn(live_host_env_for_home(home), std::move(stop), reason).detach();
        }};
}

}  // namespace vyn::daemon
