// Shell wake: the brain's supervisor of wakers (watchers an adapter declares
// with `wake_command`, run while a shell is offline), the restore of
// persistent shells, the healing of shell records whose process is gone, and
// the revival of a shell's owner when its waker exits 86 (here, or forwarded
// to the owner's node over the REST edge).
//
// The shell host and its waker table live above the brain; they, and the
// owner's rest transition, come in through `ShellWakeEnv`. One supervisor
// thread runs the passes; each waker has a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vyn/runtime/manifest/shell.hpp"

namespace vyn::brain::shellwake {

using runtime::manifest::Shell;

// The waker's retry settings, fixed at the supervisor's start and copied into
// every waker. Tests pass a small base.
struct WakerBackoff {
    std::uint64_t base_ms = 1000;
    std::uint64_t cap_ms = 60000;
    std::uint32_t max_attempts = 6;
};

// How long a retire waits for a waker thread it could not end (its recorded
// process could not be proven ours, or it is busy reviving).
inline constexpr std::chrono::milliseconds waker_retire_wait{5000};
// The exit code with which a waker asks for its shell back.
inline constexpr int waker_revive_exit = 86;

// A shell to start through the shell host.
struct ShellSpawnArgs {
    std::filesystem::path endpoint_root;
    std::string owner;
    std::string shell;
    std::string adapter_name;
    std::optional<std::filesystem::path> adapter_dir;
    Shell section;
};

// The running wakers by (owner, shell), kept by the shell host's waker table.
struct WakerTableOps {
    // The keys tracked now, copied under the table's lock.
    std::function<std::vector<std::pair<std::string, std::string>>()> keys;
    std::function<bool(std::string_view owner, std::string_view shell)> is_running;
    // `finished` is set by the thread as its last act.
    std::function<void(std::string_view owner, std::string_view shell, std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<std::atomic<bool>> finished, std::thread thread)>
        track;
    // Sets the stop flag, kills the recorded waker when it is proven ours and
    // waits for the thread, at most `waker_retire_wait`.
    std::function<void(std::string_view owner, std::string_view shell)> retire;
};

enum class OwnerRest { Active, Dormant, Suspended };

// Everything shell wake reaches outside the brain, filled by the daemon's
// wiring; tests stand in for any of it.
struct ShellWakeEnv {
    std::filesystem::path home;
    std::filesystem::path endpoint_root;  // <home>/qavery
    std::filesystem::path adapters;       // <home>/adapters
    std::string broker_socket;
    WakerBackoff backoff;
    std::chrono::milliseconds pass_period{5000};

    // The adapter's `[shell]` section by option "<adapter>[:profile]", and its
    // content directory; none for every error and for a non-shell adapter.
    std::function<std::optional<Shell>(std::string_view option)> shell_section;
    std::function<std::optional<std::filesystem::path>(std::string_view option)> adapter_dir;
    // The shell's recorded pid when its process is not proven gone.
    std::function<std::optional<std::uint32_t>(const std::filesystem::path& shell_dir)> shell_live_pid;
    std::function<std::expected<std::uint32_t, std::string>(const ShellSpawnArgs&)> shell_spawn;
    std::function<void(const std::filesystem::path& shell_dir)> waker_kill_recorded;
    std::function<void(const std::filesystem::path& shell_dir, std::uint32_t pid)> waker_pid_write;
    // 32 lower-case hex characters, fresh each call.
    std::function<std::string()> link_token_mint;
    std::function<WakerTableOps()> waker_table_new;

    // The owner's recorded rest state; none when it has none.
    std::function<std::optional<OwnerRest>(const std::filesystem::path& owner_dir)> rest_state;
    // Wakes a suspended owner through its rest transition.
    std::function<std::expected<void, std::string>(std::string_view owner)> rest_wake;

    // When the machine booted (ms since the epoch); sys::boot_time_ms when empty.
    std::function<std::optional<std::uint64_t>()> boot_time;
    // One diagnostic line; the brain's standard error when empty.
    std::function<void(std::string_view line)> emit;
    // The forward of an owner's wake to another node; `wake_forward` when empty.
    std::function<std::expected<std::string, std::string>(std::string_view owner, std::string_view node)>
        forward;
};

void shell_wake_emit(const ShellWakeEnv& env, std::string_view line);

// ---- The supervisor and its wakers ------------------------------------------------

// The thread body; returns when `stop` is set (seen within 100 ms between passes).
void shell_wake_supervisor(const ShellWakeEnv& env, const std::atomic<bool>& stop);

// One pass: heal, retire stale wakers, start the wakers that are due.
void shell_wake_scan(const ShellWakeEnv& env, WakerTableOps& table);

// Whether an offline shell should have a waker; `boot_ms` is when the machine booted.
bool shell_needs_waker(const ShellWakeEnv& env, const std::filesystem::path& shell_dir, std::string_view status,
                       bool persistent, std::optional<std::uint64_t> boot_ms);

// The waker's argument vector (program first, never empty), with a link
// token minted for this build alone; or the expansion's error text.
std::expected<std::vector<std::string>, std::string> waker_command_build(
    const ShellWakeEnv& env, std::string_view shell, std::string_view adapter_name,
    const std::optional<std::filesystem::path>& adapter_dir, std::string_view wake_command);

struct WakerArgs {
    std::string owner;
    std::string shell;
    std::string adapter_name;
    std::vector<std::string> argv;
    Shell section;
};

// The body of one waker thread: spawn, wait, revive on 86, else back off and
// respawn until six crash-exits in a row give it up.
void waker_run(const ShellWakeEnv& env, const WakerArgs& args, const std::atomic<bool>& stop);

// 0 for n = 0; else min(base × 2^min(n − 1, 20), cap), saturating.
std::uint64_t waker_backoff_delay(const WakerBackoff& backoff, std::uint32_t n);

// ---- Restore and healing --------------------------------------------------------

enum class RestoreKind { Boot, OwnerOnline };
using OnlineMap = std::map<std::string, bool, std::less<>>;

void shell_restore_boot(const ShellWakeEnv& env);
// Refreshes the map; the ids online now that were not at the previous look.
std::vector<std::string> owner_online_diff(const ShellWakeEnv& env, OnlineMap& online);
void shell_restore_newly_online(const ShellWakeEnv& env, OnlineMap& online, WakerTableOps& table);
void shell_restore_owner(const ShellWakeEnv& env, std::string_view owner, RestoreKind kind,
                         WakerTableOps* table);
// Rewrites the records that say "online" although their process is gone.
void shell_records_heal(const ShellWakeEnv& env);

// ---- Owner revival and wake forwarding ------------------------------------------

std::expected<std::string, std::string> shell_owner_revive(const ShellWakeEnv& env, std::string_view owner,
                                                           std::string_view shell, std::string_view adapter_name,
                                                           const Shell& section);
// The node of the owner's freshest instance that is not Offline and not on
// this node; the first met among equals.
std::optional<std::string> owner_remote_node(const std::filesystem::path& registry_dir, std::string_view own_node,
                                             std::string_view owner);
std::expected<std::string, std::string> wake_forward(const ShellWakeEnv& env, std::string_view owner,
                                                     std::string_view node);

}  // namespace vyn::brain::shellwake
