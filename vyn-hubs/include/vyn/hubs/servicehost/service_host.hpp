// The daemon's supervisor of adapter services. An adapter's manifest may
// declare one resident `[service]`; the daemon runs it as a child and keeps it
// alive, one supervisor thread per service option: the child starts with a
// fixed environment, is recorded in `service.pid`, has its start-up output
// captured, is relaunched after an exit with a growing delay, and latches
// (stays down until a reconcile) after repeated failures. The broker's
// adapter update quiesces a service cooperatively through a hold and the
// `stop-requested` marker, and any stop kills the child's whole tree.
//
// `ServiceHost` is created once by the daemon and shared by the broker, the
// service socket's connection threads and the boot thread. Its three tables
// (latches, holds, supervisors) each have their own mutex, held for one
// lookup, insertion or removal and never two at once. Everything lives in
// memory: a new daemon starts with no latches, holds or supervisors.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vyn/hubs/servicehost/service_files.hpp"
#include "vyn/runtime/manifest/service.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::hubs::servicehost {

struct RestartPolicy {
    std::uint64_t base_backoff_ms = 1000;  // delay before the first relaunch
    std::uint64_t max_backoff_ms = 60000;  // cap of any relaunch delay
    // A run this long is stable; also when, into a run, the capture is emptied.
    std::uint64_t stable_run_ms = 5000;
    std::uint32_t max_crashes = 6;      // exits after which relaunching gives up
    std::uint32_t max_quick_exits = 3;  // consecutive short runs that latch a start-up fault
};
RestartPolicy restart_policy_default();

// The two counters of one supervision; increments saturate.
struct RestartCounters {
    std::uint32_t quick_exits = 0;  // consecutive runs shorter than stable_run_ms
    std::uint32_t crashes = 0;      // every exit of the supervision
};
struct RestartDecision {
    enum class Kind { Relaunch, LatchStartupFault, LatchGaveUp } kind = Kind::Relaunch;
    std::uint64_t delay_ms = 0;  // Relaunch
    bool operator==(const RestartDecision&) const = default;
};
bool run_was_stable(const RestartPolicy& policy, std::uint64_t run_ms);
// 0 for n = 0, else base × 2^min(n−1, 20) (saturating), at most max_backoff_ms.
std::uint64_t restart_backoff(const RestartPolicy& policy, std::uint32_t n);
// Counts the exit of a run of `run_ms` and says what follows it.
RestartDecision restart_decision(RestartCounters& counters, const RestartPolicy& policy,
                                 std::uint64_t run_ms);

enum class LatchKind : std::uint8_t { GaveUp = 1, StartupFault = 2 };
struct LatchEntry {
    LatchKind kind = LatchKind::GaveUp;
    std::optional<std::string> detail;
    bool operator==(const LatchEntry&) const = default;
};

// How one supervision ended: stopped (no latch), or latched.
struct SuperviseEnd {
    std::optional<LatchEntry> latch;
    bool operator==(const SuperviseEnd&) const = default;
};

enum class StopOutcome { NotRunning, Cooperative, ForceKilled, KillUnconfirmed };
std::string_view stop_outcome_word(StopOutcome outcome);  // "NotRunning", ...
// All but KillUnconfirmed: nothing of the service runs any longer.
bool stop_ground_clear(StopOutcome outcome);

struct SupervisorEntry {
    std::string option;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> finished;  // set as the thread's last act
    std::thread thread;
};

struct LatchTable {
    std::mutex mu;
    std::map<std::string, LatchEntry, std::less<>> entries;
};

struct ServiceHost {
    std::filesystem::path home;
    // The daemon's log: every SERVICE_* line.
    std::shared_ptr<proto::Sink> log;
    ServiceProcs procs;

    std::shared_ptr<LatchTable> latches = std::make_shared<LatchTable>();

    std::mutex holds_mu;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> holds;

    std::mutex supervisors_mu;
    std::map<std::string, SupervisorEntry, std::less<>> supervisors;
    // Options between their check and their registration: one start at a time
    // per option, so two passes never run two instances of one service.
    std::set<std::string, std::less<>> starting;

    ServiceHost() = default;
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;
    // Stops every supervision, so no thread outlives the tables it writes.
    ~ServiceHost();
};

// Empty tables; lines go to `log` (standard error when none is given).
std::shared_ptr<ServiceHost> service_host_new(std::filesystem::path home,
                                              std::shared_ptr<proto::Sink> log = nullptr,
                                              ServiceProcs procs = service_procs_system());

// The service directory of an option in the host's home.
std::filesystem::path service_dir_of(const ServiceHost& host, std::string_view option);

// Started (true), not started because a supervisor already runs or is being
// started for the option (false), or the refusal text: "service dir <dir>:
// <error>" or the orphan sweep's "orphan sweep did not clear the option (…)
// — not starting a second instance". Prints nothing of its own refusals.
std::expected<bool, std::string> service_start(ServiceHost& host, std::string_view option,
                                               std::string_view adapter_name,
                                               const std::filesystem::path& adapter_dir,
                                               const runtime::manifest::Service& service,
                                               const std::filesystem::path& service_dir,
                                               const RestartPolicy& policy);

// Holds the option, asks the service to exit through the marker and waits
// stop_grace_ms for it, then force-kills. The hold stays set.
StopOutcome service_quiesce(ServiceHost& host, std::string_view option,
                            const runtime::manifest::Service& service);

void service_hold_set(ServiceHost& host, std::string_view option);
void service_hold_clear(ServiceHost& host, std::string_view option);
bool service_held(ServiceHost& host, std::string_view option);
// True while a supervisor thread runs; a finished entry is removed.
bool service_supervised(ServiceHost& host, std::string_view option);
std::optional<LatchEntry> service_latch(ServiceHost& host, std::string_view option);
void service_latch_clear(ServiceHost& host, std::string_view option);
// Removes the entry and, when there was one, stops its supervision and waits for it.
void supervisor_stop(ServiceHost& host, std::string_view option);
// The options of live supervisors, finished ones forgotten first.
std::vector<std::string> supervised_options(ServiceHost& host);
void supervisors_stop_all(ServiceHost& host);

// The pieces of one supervision, for its thread and for tests.
struct ServiceCommand {
    std::string program;
    std::vector<std::string> args;
};
// The `[service].command` template filled with adapter_name and adapter_dir,
// its first word resolved against the adapter directory; the error text when
// the template does not expand or expands to nothing ("empty service command").
std::expected<ServiceCommand, std::string> service_command_argv(const runtime::manifest::Service& service,
                                                                std::string_view adapter_name,
                                                                const std::filesystem::path& adapter_dir);
// VYN_SERVICE_OPTION, VYN_SERVICE_DIR, VYN_HOME and (when known) VYN_BIN.
std::vector<std::pair<std::string, std::string>> service_environment(std::string_view option,
                                                                     const std::filesystem::path& service_dir,
                                                                     const std::filesystem::path& home);
// What the child loses of the daemon's environment: the session identity and the api caller proof.
const std::vector<std::string>& service_environment_removals();

struct SuperviseArgs {
    std::string option;
    std::string adapter_name;
    std::filesystem::path adapter_dir;
    runtime::manifest::Service service;
    std::filesystem::path service_dir;
    std::filesystem::path home;
    RestartPolicy policy;
};
// Runs the service until the stop flag, an exit under hold, or a latch.
SuperviseEnd service_supervise(const SuperviseArgs& args, const std::atomic<bool>& stop,
                               const std::atomic<bool>& hold, proto::Sink& log);

}  // namespace vyn::hubs::servicehost
