// The live-agent host's thread, its passes and the hosted pulse workers.
#include "vyn/sys/thread.hpp"
#include "vyn/hubs/livehost/live_host.hpp"

#include <fmt/format.h>

#include "vyn/brain/pulse/live_pipeline.hpp"
#include "vyn/hubs/livehost/live_sweeps.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/worker_reap.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::hubs::livehost {

namespace {

// What a pulse worker's thread owns: the live context outlives the worker's
// context, which holds it by reference.
struct AgentRun {
    std::unique_ptr<brain::pulse::LiveContext> live;
    std::unique_ptr<brain::pulse::PulseContext> ctx;
};

std::uint64_t now_of(const LiveHostEnv& env) {
    return env.now_ms ? env.now_ms() : wire::now_unix_ms();
}

bool dir_exists(const std::filesystem::path& dir) {
    return sys::entry_kind(dir, false).value_or(sys::EntryKind::Missing) == sys::EntryKind::Directory;
}

// A crashed brain or an updated one keeps the grid its workers ticked on; a
// cold start begins a fresh one.
store::AnchorMode anchor_mode_for(brain::StartReason reason) {
    return reason == brain::StartReason::Cold ? store::AnchorMode::Fresh : store::AnchorMode::Resume;
}

void host_agent(const LiveHostEnv& env, HostedAgents& hosted, const std::string& id,
                const std::filesystem::path& dir, const store::InfoJson& record, const AdapterSet& adapters,
                const LiveHostConfig& config, brain::StartReason reason) {
    if (!record.adapter) return;
    auto manifest =
        runtime::registry::load_manifest_file_option(adapters.entries, adapters.dir, *record.adapter);
    if (!manifest) {
        (void)store::info_set_host_error(
            dir,
            fmt::format("adapter '{}' is not a registered/active adapter on this node — register it (vyn "
                        "adapter add)",
                        *record.adapter));
        return;
    }
    auto run = std::make_shared<AgentRun>();
    run->live = env.live_context ? env.live_context() : brain::pulse::live_pipeline_new();
    if (!run->live) return;
    run->ctx = brain::pulse::pulse_context_new(
        *manifest, id, config.pulse, adapter_install_dir(adapters, *record.adapter), env.home, *run->live);
    if (!run->ctx) return;  // no [session.psyche_init]: not a long-running agent
    if (env.pulse_hooks) env.pulse_hooks(run->ctx->hooks);
    (void)store::info_set_host_error(dir, std::nullopt);
    brain::pulse::signoff_sweep(*run->ctx);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([run, stop, finished, session = record.session_id, mode = anchor_mode_for(reason)] {
        // Not the host's name, which a new thread would inherit.
        sys::set_thread_name("pulse-worker");
        try {
            brain::pulse::pulse_worker_run(*run->ctx, session, *stop, mode);
        } catch (...) {
            // A worker that failed ends; the next pass hosts the agent again.
        }
        finished->store(true);
    });
    hosted.insert(id, std::move(stop), std::move(thread), std::move(finished));
}

void reap_workers(const LiveHostEnv& env, const std::filesystem::path& root, const EndpointView& view,
                  const LiveHostConfig& config) {
    const auto ttl = store::reap_age_floor(config.worker_reap_ttl_secs);
    const auto now_s = now_of(env) / 1000;
    for (const auto& id : view.ids) {
        auto dir = store::endpoint_dir_in(root, id);
        if (!dir) continue;
        const bool alive = view.records.online(*dir);
        for (const auto& worker : store::reap_nested_workers(root, id, alive, ttl, now_s))
            live_line(env.out, fmt::format("WORKER_REAPED:{} (parent {}, alive={})", worker, id, alive));
    }
}

void parked_drains(const LiveHostEnv& env, const EndpointView& view) {
    if (!env.parked_drain_due || !env.parked_drain) return;
    for (const auto& id : view.ids)
        if (env.parked_drain_due(id)) env.parked_drain(id);
}

}  // namespace

std::filesystem::path livehost_root(const LiveHostEnv& env) {
    return store::endpoint_root_dir_in(env.home);
}

std::filesystem::path livehost_adapters_dir(const LiveHostEnv& env) {
    return store::adapters_dir_in(env.home);
}

AdapterSet adapters_now(const LiveHostEnv& env) {
    AdapterSet set;
    set.dir = livehost_adapters_dir(env);
    // The records' own warnings are the command line's to show; a pass every
    // 5 s would repeat them without end.
    proto::StringSink quiet;
    set.entries = runtime::registry::registry_list(set.dir, quiet);
    return set;
}

const AdapterSet& AdapterCache::now(const LiveHostEnv& env) {
    set_.dir = livehost_adapters_dir(env);
    // As in adapters_now: the records' warnings are the command line's to show.
    proto::StringSink quiet;
    const auto& entries = cache_.list(set_.dir, quiet);
    if (copied_ != cache_.listings()) {
        set_.entries = entries;
        copied_ = cache_.listings();
    }
    return set_;
}

std::optional<std::filesystem::path> adapter_install_dir(const AdapterSet& adapters, std::string_view spec) {
    const auto name = runtime::registry::split_adapter_option(spec).adapter;
    for (const auto& [record, manifest] : adapters.entries)
        if (record.name == name) return std::filesystem::path(record.source_dir);
    return std::nullopt;
}

// --- HostedAgents ---

HostedAgents::~HostedAgents() {
    // Dropped without stopping: the threads own what they use.
    for (auto& [id, agent] : agents_)
        if (agent.thread.joinable()) agent.thread.detach();
}

std::vector<std::string> HostedAgents::ids() {
    std::lock_guard lock(lock_);
    std::vector<std::string> out;
    for (auto it = agents_.begin(); it != agents_.end();) {
        if (it->second.finished->load()) {
            if (it->second.thread.joinable()) it->second.thread.detach();
            it = agents_.erase(it);
        } else {
            out.push_back(it->first);
            ++it;
        }
    }
    return out;
}

void HostedAgents::insert(std::string id, std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
                          std::shared_ptr<std::atomic<bool>> finished) {
    std::lock_guard lock(lock_);
    if (auto it = agents_.find(id); it != agents_.end()) {
        if (it->second.thread.joinable()) it->second.thread.detach();
        agents_.erase(it);
    }
    agents_.emplace(std::move(id), Agent{std::move(stop), std::move(finished), std::move(thread)});
}

bool HostedAgents::running(std::string_view id) {
    std::lock_guard lock(lock_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return false;
    if (!it->second.finished->load()) return true;
    if (it->second.thread.joinable()) it->second.thread.detach();
    agents_.erase(it);
    return false;
}

void HostedAgents::stop(std::string_view id) {
    Agent agent;
    {
        std::lock_guard lock(lock_);
        auto it = agents_.find(id);
        if (it == agents_.end()) return;
        agent = std::move(it->second);
        agents_.erase(it);
    }
    agent.stop->store(true);
    if (agent.thread.joinable()) agent.thread.join();
}

// --- Passes ---

void live_agent_host_pass(const LiveHostEnv& env, const AdapterSet& adapters, HostedAgents& hosted,
                          const LiveHostConfig& config, brain::StartReason reason) {
    store::RecordCache records;
    live_agent_host_pass(env, endpoint_view(livehost_root(env), records), adapters, hosted, config, reason);
}

void live_agent_host_pass(const LiveHostEnv& env, const EndpointView& view, const AdapterSet& adapters,
                          HostedAgents& hosted, const LiveHostConfig& config, brain::StartReason reason) {
    const auto root = livehost_root(env);
    for (const auto& id : hosted.ids()) {
        auto dir = store::endpoint_dir_in(root, id);
        if (!dir || !dir_exists(*dir)) {
            hosted.stop(id);
            continue;
        }
        if (auto record = view.records.record(*dir); record && record->status != "online") hosted.stop(id);
    }
    for (const auto& id : view.ids) {
        if (hosted.running(id)) continue;
        auto dir = store::endpoint_dir_in(root, id);
        if (!dir) continue;
        const auto record = view.records.record(*dir);
        if (!record || record->state != "live_agent") continue;
        if (record->status != "online") {
            live_wake(env, *dir, id, *record, adapters);
            continue;
        }
        host_agent(env, hosted, id, *dir, *record, adapters, config, reason);
    }
    reap_workers(env, root, view, config);
    parked_drains(env, view);
}

void livehost_reconcile(const LiveHostEnv& env, const std::atomic<bool>& stop, brain::StartReason reason) {
    HostedAgents hosted;
    const auto root = livehost_root(env);
    {
        auto adapters = adapters_now(env);
        legacy_psyche_sweep(root, adapters.entries, adapters.dir, env.out);
        live_bin_sweep(root, standard_tree_remover(), env.out);
        daemon_restart_resume(env, adapters);
    }
    CensusState state;
    ServeReapMemo reaped;
    store::RecordCache records;
    AdapterCache adapter_cache;
    while (!stop.load()) {
        if (proto::tunable_on("VYN_LIVEHOST_RECONCILE_DISABLE")) {
            (void)sys::stop_wait_for(stop, livehost_stop_slice);
            continue;
        }
        const AdapterSet& adapters = adapter_cache.now(env);
        const LiveHostConfig config = env.config ? env.config() : LiveHostConfig{};
        ReconcileRecorder recorder = env.reconcile_gate ? env.reconcile_gate() : ReconcileRecorder{};
        auto census = live_session_census(state, env.broker_socket, env.out);
        // Walked after the census, which has the broker restamp the records'
        // control fields: the stamps the walk takes serve the whole pass.
        const auto view = endpoint_view(root, records);
        if (census) {
            const Recount recount = [&]() -> std::optional<Census> {
                auto again = live_session_census(state, env.broker_socket, env.out);
                if (!again) return std::nullopt;
                return std::move(*again);
            };
            const auto offlined = liveness_reconcile(root, view, *census, env.out, recount);
            if (recorder)
                recorder(ReconcileObservation{
                    *census, std::vector<std::string>(offlined.begin(), offlined.end()), std::nullopt});
        } else if (recorder) {
            recorder(ReconcileObservation{std::nullopt, std::nullopt, state.last_error});
        }
        live_agent_host_pass(env, view, adapters, hosted, config, reason);
        records.end_pass();
        serve_reap(env.home, now_of(env), env.out, &reaped);

        (void)sys::stop_wait_for(stop, livehost_pass_period);
    }
}

std::thread livehost_spawn(LiveHostEnv env, std::shared_ptr<std::atomic<bool>> stop,
                           brain::StartReason reason) {
    return std::thread([env = std::move(env), stop = std::move(stop), reason] {
        sys::set_thread_name("live-host");
        livehost_reconcile(env, *stop, reason);
    });
}

}  // namespace vyn::hubs::livehost
