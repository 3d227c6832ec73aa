// The live-agent host: a thread of the brain that keeps this node's endpoint
// records in line with what really runs. Once at its start it sweeps
// left-overs and resumes, under their harness, the broker-hosted endpoints
// that were online when the previous daemon went away; then every 5 s it
// counts the broker's sessions (the census), lets the liveness reconcile
// repair what claims too much, hosts a pulse worker for every online live
// agent (and stops it when the agent goes offline), wakes an active live
// agent whose session is gone, reaps finished workers, starts the parked
// drain of idle endpoints with mail waiting, and reaps expired served entries.
//
// What it reaches in the daemon (its configuration, the parked drain, the
// publication gate, the io bus and rest transitions of the pulse) comes in
// as a `LiveHostEnv`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vyn/brain/generations/generations.hpp"
#include "vyn/brain/pulse/pulse.hpp"
#include "vyn/hubs/livehost/liveness_reconcile.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/runtime/registry/registry_list_cache.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::hubs::livehost {

inline constexpr std::chrono::milliseconds livehost_pass_period{5'000};
// How often a disabled reconcile looks whether it is enabled again.
inline constexpr std::chrono::milliseconds livehost_stop_slice{100};

// The settings of one pass, read afresh from `daemon.json` each time.
struct LiveHostConfig {
    std::uint64_t worker_reap_ttl_secs = 86'400;
    brain::pulse::PulseConfig pulse;
};

// What the reconcile moment of the publication gate is handed after a pass.
struct ReconcileObservation {
    std::optional<Census> live;
    std::optional<std::vector<std::string>> offlined;
    std::optional<std::string> query_error;
};
using ReconcileRecorder = std::function<void(const ReconcileObservation&)>;

struct LiveHostEnv {
    std::filesystem::path home;
    std::string broker_socket;
    std::function<LiveHostConfig()> config;
    // The parked drain of an idle hosted endpoint with mail waiting.
    std::function<bool(std::string_view id)> parked_drain_due;
    std::function<void(std::string_view id)> parked_drain;
    // The gate's reconcile moment: a recorder when this pass is observed, else empty.
    std::function<ReconcileRecorder()> reconcile_gate;
    // The live context a pulse worker folds notes into; the pipeline by default.
    std::function<std::unique_ptr<brain::pulse::LiveContext>()> live_context;
    // Fills what a pulse worker reaches beyond the defaults (io bus, rest tick).
    std::function<void(brain::pulse::PulseHooks&)> pulse_hooks;
    LineOut out;                            // empty: standard error
    std::function<std::uint64_t()> now_ms;  // empty: the wall clock
};

std::filesystem::path livehost_root(const LiveHostEnv& env);
std::filesystem::path livehost_adapters_dir(const LiveHostEnv& env);

// --- Census ---

struct CensusState {
    std::optional<wire::BrokerClient> connection;
    std::optional<std::string> last_error;  // kept only under the gate's test directory
    bool had_query_error = false;
};

std::expected<Census, std::string> live_session_census(CensusState& state, const std::string& broker_socket,
                                                       const LineOut& out = {});

// --- Hosted agents ---

class HostedAgents {
  public:
    HostedAgents() = default;
    HostedAgents(const HostedAgents&) = delete;
    HostedAgents& operator=(const HostedAgents&) = delete;
    ~HostedAgents();

    // Drops the entries whose thread has finished (without joining) and lists the rest.
    std::vector<std::string> ids();
    // Replaces any entry under the id.
    void insert(std::string id, std::shared_ptr<std::atomic<bool>> stop, std::thread thread,
                std::shared_ptr<std::atomic<bool>> finished);
    // True while the id's thread runs; a finished entry is taken out.
    bool running(std::string_view id);
    // Takes the entry out, sets its stop flag and joins its thread.
    void stop(std::string_view id);

  private:
    struct Agent {
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<std::atomic<bool>> finished;
        std::thread thread;
    };
    std::mutex lock_;
    std::map<std::string, Agent, std::less<>> agents_;
};

// --- Passes ---

struct AdapterSet {
    std::filesystem::path dir;
    runtime::registry::RegistryEntries entries;
};
AdapterSet adapters_now(const LiveHostEnv& env);
// adapters_now for a host that asks every pass: the registry is listed again
// only once a file of it changed (runtime::registry::RegistryListCache).
class AdapterCache {
  public:
    const AdapterSet& now(const LiveHostEnv& env);
    std::uint64_t listings() const { return cache_.listings(); }

  private:
    runtime::registry::RegistryListCache cache_;
    AdapterSet set_;
    std::optional<std::uint64_t> copied_;  // the listing set_ holds
};

void live_agent_host_pass(const LiveHostEnv& env, const AdapterSet& adapters, HostedAgents& hosted,
                          const LiveHostConfig& config, brain::StartReason reason);
// The same over a pass's view of the endpoint folder.
void live_agent_host_pass(const LiveHostEnv& env, const EndpointView& view, const AdapterSet& adapters,
                          HostedAgents& hosted, const LiveHostConfig& config, brain::StartReason reason);

void live_wake(const LiveHostEnv& env, const std::filesystem::path& endpoint_dir, std::string_view id,
               const store::InfoJson& record, const AdapterSet& adapters);

// True once the harness was launched; a failure leaves its reason in the record.
bool live_resume(const LiveHostEnv& env, const std::filesystem::path& endpoint_dir, std::string_view id,
                 std::string_view adapter_spec, std::string_view session_id,
                 const std::optional<std::string>& cwd, const AdapterSet& adapters, std::string_view tag);

void daemon_restart_resume(const LiveHostEnv& env, const AdapterSet& adapters);

// The thread body: the start-up sweeps and the restart resume, then a pass
// every 5 s until the stop flag is set (at once when it is raised with
// sys::stop_raise, else by the end of the wait between passes).
void livehost_reconcile(const LiveHostEnv& env, const std::atomic<bool>& stop, brain::StartReason reason);
std::thread livehost_spawn(LiveHostEnv env, std::shared_ptr<std::atomic<bool>> stop,
                           brain::StartReason reason);

// The install directory of a spec's adapter: its record's source directory.
std::optional<std::filesystem::path> adapter_install_dir(const AdapterSet& adapters, std::string_view spec);

}  // namespace vyn::hubs::livehost
