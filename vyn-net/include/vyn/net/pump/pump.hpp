#pragma once
// The peer pump: one brain thread that keeps this node's periodic exchanges
// with every peer of every attached subnet going. It owns no network socket:
// it asks the daemon's network host, over the broker socket, to dial; learns
// the outcomes from presence events; and hands each connected peer to the due
// steps (registry, notif, seal, sync, update), which talk over streams on that
// connection. What it needs of the brain (the registry host's admit stamp and
// node presence, the node's epoch counter) comes in as `PumpNodeState`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyn/net/registry/registry_merge.hpp"
#include "vyn/net/seedproof/failed_addrs.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/pumphealth/pump_health.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::wire {
class BrokerClient;
struct NetPresenceEvent;
}  // namespace vyn::wire

namespace vyn::net::pump {

using PumpSteady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The clocks and the sleep of the pump; tests drive them by hand.
struct PumpClock {
    std::function<PumpSteady::time_point()> now;
    std::function<std::uint64_t()> wall_ms;
    std::function<void(milliseconds)> sleep;
};
PumpClock pump_system_clock();

// One line on standard error, or wherever a test collects them.
using PumpLog = std::function<void(std::string_view)>;
PumpLog pump_stderr_log();

// ---- Supervisor ----------------------------------------------------------------

// The body's end: success (it saw the stop flag, or returned without it) or an error.
using PumpBody = std::function<std::expected<void, std::string>()>;

// Runs the body until the stop flag is set, restarting it after a failure,
// an escape (PEER_PUMP_PANIC) or a return without the stop flag: the delay
// doubles from `base` to 300 s and falls back to `base` after a run of 60 s.
// Returns only when the stop flag is set; a stop during the sleep is seen
// within one 200 ms slice.
void pump_supervise(const std::atomic<bool>& stop, milliseconds base, const PumpBody& body,
                    const PumpClock& clock, const PumpLog& log);

// ---- Configuration and paths -----------------------------------------------------

struct PumpPeriods {
    milliseconds registry{30'000};
    milliseconds notif{15'000};
    milliseconds sync{60'000};
    milliseconds update{3'600'000};
    milliseconds registry_evict_after{300'000};
    bool full_auto_update = false;
};

struct PumpPaths {
    store::Path endpoint_root;
    store::Path context;
    store::Path notifs_db;
    store::Path scratch;
    store::Path subnet_json;
    store::Path visibility_json;
    store::Path pump_ops_json;
    store::Path releases;
    store::Path release_keys_json;
    store::Path sync_pull_now;
    store::Path advertise_now;
    store::Path peer_addrs_json;
    store::Path heartbeat;
    store::Path rotation_pending_json;
    store::Path seals_json;
    store::Path enrollments_json;

    store::Path roster_json() const;  // beside subnet.json
    store::Path health() const;       // beside the heartbeat
    store::Path attachment_json() const;
};
PumpPaths pump_paths_in(const store::Path& home);

// ---- One pass ----------------------------------------------------------------

// What a pass reads, taken from the files at its start; nothing writes it.
struct PumpPass {
    store::SubnetStore subnets;
    store::AttachmentStore attachment;
    std::vector<std::pair<std::string, bool>> subnet_hide_new;  // (name, hide_new_endpoints)
    store::RosterStore roster;
    store::VisibilityStore visibility;
};
PumpPass pump_pass_take(const PumpPaths& paths);

// A failure of the pump's broker traffic or of a step; `timed_out` ones mean
// the broker no longer answers and end the loop.
struct PumpError {
    std::string text;
    bool timed_out = false;
};

// What a step gets to talk to one peer.
class PumpLink {
  public:
    PumpLink(::vyn::wire::BrokerClient& client, store::EpochCounter& ops, std::uint64_t conn_id)
        : client_(client), ops_(ops), conn_id_(conn_id) {}
    // The next pump operation id, persisted in "pump-ops.json" before it is handed out.
    std::expected<std::uint64_t, PumpError> next_op_id();
    // Opens a stream on the peer's connection, sends `bytes` with its end and
    // retires the stream; the first failure is returned.
    std::expected<void, PumpError> send_record(std::string_view bytes);
    std::uint64_t conn_id() const { return conn_id_; }
    ::vyn::wire::BrokerClient& client() { return client_; }

  private:
    ::vyn::wire::BrokerClient& client_;
    store::EpochCounter& ops_;
    std::uint64_t conn_id_;
};

// One step of the pump: registry, notif, seal, sync or update, in that order.
struct PumpStep {
    std::string name;
    std::function<milliseconds()> period;
    // Consumes the step's trigger: true when its trigger file was there and is now removed.
    std::function<bool()> trigger_pending;
    // The file whose arrival is the trigger: the idle pump waits for it on its
    // directory. A trigger without one is asked every `idle_wake` instead.
    std::optional<store::Path> trigger_file;
    // False for a step with no trigger at all, which nothing need ask between its periods.
    bool triggerable = true;
    std::function<void(const PumpPass&)> begin_pass;
    std::function<std::expected<void, PumpError>(PumpLink&, std::string_view subnet, std::string_view peer,
                                                 const PumpPass&)>
        run;
};

// The five steps with their periods and triggers; each does nothing until its
// owner fills `begin_pass` and `run`.
std::vector<PumpStep> pump_steps_default(const PumpPaths& paths, const PumpPeriods& periods);
// A step with a trigger file: removing it is consuming it.
bool pump_trigger_consume(const store::Path& trigger);
// Makes `trigger` the step's trigger file, consumed by `trigger_pending`.
void pump_step_trigger_on(PumpStep& step, const store::Path& trigger);
// Gives the step no trigger: only its period makes it due.
void pump_step_untriggered(PumpStep& step);
bool pump_step_is_due(std::optional<PumpSteady::time_point> last_run, bool triggered, PumpSteady::time_point now,
                      milliseconds period);

// ---- Peers, addresses and dials -------------------------------------------------------

enum class DialLeg { Cache, Roster, Discovery, FailedAddrSkipThenDiscovery, Unresolved, FailedAddrSkipThenUnresolved };
std::string_view dial_leg_word(DialLeg leg);

struct DialState {
    PumpSteady::time_point next_attempt;
    milliseconds backoff{0};
};
using DialStates = std::map<std::string, DialState, std::less<>>;

DialState dial_backoff_next(const std::optional<DialState>& previous, PumpSteady::time_point base);
bool dial_allowed(const DialStates& states, std::string_view peer, PumpSteady::time_point pass_start);

// Peer node id -> the subnets it shares with this node, in subnet-store order;
// detached subnets and this node's own rows left out.
std::map<std::string, std::vector<std::string>> pump_targets(const PumpPass& pass, std::string_view own_id);

// Answers an address with only the peer's endpoint id, or none.
using DiscoveryResolver = std::function<std::optional<nlohmann::ordered_json>(std::string_view peer)>;
DiscoveryResolver discovery_by_node_id();

struct ResolvedAddr {
    std::optional<nlohmann::ordered_json> addr;
    DialLeg leg = DialLeg::Unresolved;
};
// Cache, then the roster (unless that address failed recently), then discovery.
// The caller holds the failed-address registry's mutex.
ResolvedAddr resolve_peer_addr(const DiscoveryResolver& discovery, std::string_view peer,
                               const store::Path& peer_addrs_json, const store::RosterStore& roster,
                               const FailedAddrMap& failed, FailedAddrClock::time_point now);

// The JSON of an address, "none" without one, "unprintable" when it cannot be written.
std::string addr_text(const std::optional<nlohmann::ordered_json>& addr);

// ---- The loop -------------------------------------------------------------------------

struct PumpNodeState {
    std::string node_id;     // this node's id, 64 hex
    std::string machine_id;  // for the rows it re-authors
    std::string label;       // the machine's name
    // The registry host's latest admitted update, ms; 0 when none.
    std::function<std::uint64_t()> last_registry_admit_ms;
    // Node id -> whether any of its registry rows is not offline (one copy per pass).
    std::function<registry::NodeLiveness()> node_liveness;
    // Under the node's epoch lock: moves the counter past our own leases in the
    // roster and answers the lease.
    std::function<std::uint64_t(const store::RosterStore&)> lease_heal;
    // The same for a row whose content changes (roster_self_lease_renew); none
    // falls back to lease_heal.
    std::function<std::uint64_t(const store::RosterStore&)> lease_renew;
};

struct PumpRunArgs {
    std::string broker_socket;
    PumpNodeState node;
    PumpPaths paths;
    PumpPeriods periods;
    DiscoveryResolver discovery;
    std::function<std::vector<PumpStep>(const PumpPaths&, const PumpPeriods&)> build_steps;
    PumpClock clock;
    PumpLog log;
    unsigned connect_attempts = 300;
    milliseconds connect_pause{10};
    milliseconds outcome_wait{12'000};  // from the pass start
    milliseconds idle_wake{200};  // the look for a trigger that has no file to wait on
    milliseconds heartbeat_every{5'000};
};

// One run of the loop: connects, repairs, then passes until the stop flag. An
// error ends it (the broker stopped answering, a failed event read, a failed start).
std::expected<void, std::string> pump_run(const PumpRunArgs& args, const std::atomic<bool>& stop);

// The pump thread's body: pump_run under pump_supervise with a 5 s base.
void pump_thread_main(const PumpRunArgs& args, std::shared_ptr<std::atomic<bool>> stop);

// ---- Start-up repairs and the self-address check --------------------------------------

void peeraddr_repair(const PumpPaths& paths, std::string_view own_id, const PumpLog& log);
void roster_lease_refresh(const PumpPaths& paths, const PumpNodeState& node);
void notif_migrate(const PumpPaths& paths, const PumpLog& log);
// Re-authors this node's roster rows when they do not carry its live address,
// and asks for an advertisement at once.
void self_addr_check(::vyn::wire::BrokerClient& client, const PumpPaths& paths, const PumpNodeState& node,
                     const PumpPass& pass, const PumpClock& clock, const PumpLog& log);

}  // namespace vyn::net::pump
