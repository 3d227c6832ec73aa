#pragma once
// The daemon process: `vyn node run` (alias `daemon run`), in the foreground or
// as the body of a detached launch. Its start-up runs in a fixed order; most
// steps may fail with one line on standard error (the daemon's stderr log) and
// the daemon carries on without that facility. It ends when a "stop" arrives
// on the seed socket, which it serves on the calling thread.
//
// The facilities that live in modules above the broker (the network host, the
// attachment observer, the serve registry and documentation server, the hubs,
// the brain) are handed in; one left empty (a daemon run by a test with part
// of them) is reported unavailable by its start-up line.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/broker/broker_state.hpp"
#include "vyn/daemon/brainproc/brain_supervision.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/daemon/startup_endpoints.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::daemon {

std::filesystem::path effects_log_path_in(const std::filesystem::path& home);           // daemon-effects.log
std::filesystem::path daemon_instance_lock_path_in(const std::filesystem::path& home);  // daemon.lock

// How long a new daemon waits for the guard of a daemon that no longer answers
// (one that is stopping releases it when its process ends).
inline constexpr std::chrono::milliseconds instance_guard_wait{5000};

// The single-instance guard: held for the daemon's whole life and released
// only when its process ends. Contention with a daemon that answers fails at
// once; with one that is on its way out, after instance_guard_wait.
std::expected<void, std::string> daemon_instance_guard_take(const std::filesystem::path& home);
// Whether a process holds the guard now: a daemon whose sockets do not answer
// (every connection taken) is still running while it does. Never creates the
// lock file and never keeps the lock.
bool daemon_instance_guard_held(const std::filesystem::path& home);
// "another daemon already serves this home (<home>/daemon.lock is held) — ...":
// why a second daemon on one home does not start.
std::string daemon_already_serves_text(const std::filesystem::path& home);
// What status and stop say of such a daemon: it holds the guard (the pid
// daemon.pid names, when it names one) and answers on none of its sockets.
std::string daemon_busy_text(const std::filesystem::path& home);
// Waits, for at most `bound`, until no process holds the guard: a daemon's
// process has ended once it does not. Whether it was released in time.
bool daemon_instance_guard_wait_released(const std::filesystem::path& home, std::chrono::milliseconds bound);

// "daemon.stopping": written by a daemon when a stop request reaches it, and
// removed by the next daemon as it takes the guard.
std::filesystem::path daemon_stopping_path_in(const std::filesystem::path& home);
// Whether the daemon that holds the guard was asked to stop and is on its way
// out: it answers on no socket then either, and is not busy.
bool daemon_stopping_in(const std::filesystem::path& home);
// What status says of it.
std::string daemon_stopping_text(const std::filesystem::path& home);

// "daemon.starting": written by a daemon as it takes the guard, with its pid,
// and removed once its seed socket listens. A daemon that died starting
// leaves it, and the next one writes it again as it takes the guard.
std::filesystem::path daemon_starting_path_in(const std::filesystem::path& home);
// Whether the daemon that holds the guard is still starting: it answers on no
// socket yet, and is not busy.
bool daemon_starting_in(const std::filesystem::path& home);
// What a command that waited for it says once the start window is out.
std::string daemon_starting_text(const std::filesystem::path& home);

struct DocsServerArgs {
    std::filesystem::path home;
    std::filesystem::path docs_root;
    std::string node_name;
    std::uint16_t port = 0;
    std::optional<std::string> broker_socket;  // none: the broker did not bind
};

struct DaemonHubArgs {
    std::filesystem::path home;
    std::shared_ptr<broker::BrokerState> broker;  // null without a broker
    std::shared_ptr<std::atomic<bool>> service_stop;
};

struct NetStartConfig;  // net_start.hpp

struct DaemonFacilities {
    // Binds the peer network host from its start configuration.
    std::function<std::expected<std::shared_ptr<broker::NetHost>, std::string>(const NetStartConfig&)>
        net_bind;
    // Starts the "attach-observer" thread given the broker.
    std::function<std::expected<void, std::string>(std::shared_ptr<broker::BrokerState>)> attach_observer;
    // Reconciles the served-entries registry of the home at a time (ms since the epoch).
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::uint64_t)>
        serve_reconcile;
    // Starts the documentation server; the documentation URL it serves.
    std::function<std::expected<std::string, std::string>(const DocsServerArgs&)> docs_server;
    // Creates and serves the digest, drive, tunnel and service hubs and starts the adapter-service boot;
    // what stops the adapter services at the daemon's stop (may be empty).
    std::function<std::function<void()>(const DaemonHubArgs&)> hubs;
    // Launches the brain supervisor, which runs until the stop flag turns true.
    std::function<BrainSupervision(const std::filesystem::path&, std::shared_ptr<std::atomic<bool>>,
                                   std::shared_ptr<broker::BrokerState>)>
        brain_supervisor;
    ServeRequestEntry serve;
    StartupEndpointsHost startup_endpoints;
    std::function<std::optional<std::string>()> computer_name;
};

// Every facility of the daemon: the broker, the seed socket, the census, the
// attachment reset and the startup-endpoint replay are the daemon's own; the
// peer network host, the serve host, the brain supervisor, the attachment
// observer, the docs server and the hubs are filled in here.
DaemonFacilities daemon_facilities_of_this_build(const std::filesystem::path& home);

// The daemon's body; blocks the calling thread for the daemon's whole life.
// Success after a stop request (or when an elevated copy handed over to a
// de-elevated one); otherwise the error text for the DAEMON_EXIT line.
std::expected<void, std::string> daemon_serve(const DaemonFacilities& facilities);
std::expected<void, std::string> daemon_serve();

// The documentation port: 0 with the ephemeral test switch, else VYN_DOCS_PORT
// when it reads as a port (see the table of tunables), else the configured one,
// else 5474.
std::uint16_t docs_port_resolve(std::optional<std::uint16_t> configured,
                                std::optional<std::uint64_t> env_port, bool ephemeral);
inline constexpr std::uint16_t default_docs_port = 5474;

// Removes the git lock files of the repository and of its worktrees that are
// older than `age`; the removed paths. Errors on single files are skipped.
std::vector<std::filesystem::path> sweep_stale_git_locks(const std::filesystem::path& repo,
                                                         std::chrono::seconds age);

// The PERCH_CENSUS line of the endpoint tree (report only; nothing is removed).
std::string perch_census_line(const std::filesystem::path& home);

// The kind of an installed and active managed daemon service, else none.
std::optional<std::string> managed_service_kind();

// `vyn node run [--detached]`: the console and standard error set-up, the
// elevation refusal (exit 2), the service conflict line, then the daemon;
// "DAEMON_EXIT: {error}" and 1 when it fails, else 0.
int daemon_run_command(bool detached);

}  // namespace vyn::daemon
