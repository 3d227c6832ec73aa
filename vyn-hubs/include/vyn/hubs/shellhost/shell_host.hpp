// The shell host: starts a shell instance of a `kind = "shell"` adapter for its
// owner endpoint (three launch modes by the manifest's `command_receipt`),
// rotates the shell's link token at every launch and retires it at every
// close, closes a shell (notice, grace window, proven kill, survivor check,
// retirement of the launch identity and the link, then removal or offline),
// and reconciles one owner's shells when the owner's rest state changes.
// Everything runs synchronously on the caller's thread.
//
// A shell lives in <root>/<owner>/shells/<shell>; the owner is checked with
// the endpoint-id rule and the shell name with the safe-segment rule before
// any path is built.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/hubs/shellhost/shell_host_env.hpp"
#include "vyn/runtime/manifest/shell.hpp"

namespace vyn::hubs {

using runtime::manifest::Shell;

// Rows and columns of a "stdin" shell's broker session.
inline constexpr std::uint16_t shell_session_rows = 24;
inline constexpr std::uint16_t shell_session_cols = 512;
// How long a child whose launch could not be recorded is given to die.
inline constexpr std::uint32_t shell_publication_cleanup_ms = 2000;
// The close's checks of the recorded process: every 50 ms, 40 times after the kill.
inline constexpr std::uint32_t shell_close_poll_ms = 50;
inline constexpr std::uint32_t shell_close_survivor_checks = 40;

struct ShellLaunchArgs {
    std::filesystem::path endpoint_root;
    std::string owner;
    std::string shell;
    std::string adapter_name;
    std::optional<std::filesystem::path> adapter_dir;
    Shell section;
};

// The preparation's result: the argument vector (program first, never empty)
// and the token the launch runs under.
struct ShellPrepared {
    std::vector<std::string> argv;
    std::string token;
};

// Stops the waker, rotates the token (re-stamping the pending rows of both
// older tokens under the new key) and expands the spawn template.
std::expected<ShellPrepared, std::string> shell_spawn_prepare(const ShellLaunchArgs& args,
                                                              const ShellHostEnv& env);

// Starts the shell; the pid (0 when a broker session reports none).
std::expected<std::uint32_t, std::string> shell_spawn(const ShellLaunchArgs& args, const ShellHostEnv& env);

// A routed spawn's failure: a plain one, or a launch the daemon accepted and
// never reported on, so the binary may or may not run.
struct ShellSpawnError {
    enum class Kind { Failed, OutcomeUnknown };
    Kind kind = Kind::Failed;
    std::string text;
};
// With `route` set, a shell the host starts itself is first offered to the
// daemon's drive hub; with it clear this is shell_spawn.
std::expected<std::uint32_t, ShellSpawnError> shell_spawn_routed(bool route, const ShellLaunchArgs& args,
                                                                 const ShellHostEnv& env);

// True when `command_receipt` is absent or "relay".
bool shell_spawns_directly(const Shell& section);

// Closes the shell: kept offline (true) or removed (false, an ephemeral
// shell). Only the final removal or status write can fail a close.
std::expected<bool, std::string> shell_close(const std::filesystem::path& endpoint_root,
                                             std::string_view owner, std::string_view shell,
                                             const std::optional<Shell>& section, const ShellHostEnv& env);

// Kills the recorded launch when it is proven to be the process launched;
// reports on the env's line sink why it kills nothing otherwise.
void shell_kill(const std::filesystem::path& shell_dir, const ShellHostEnv& env);

// The recorded pid when its process is not proven gone; none for no record or pid 0.
std::optional<std::uint32_t> shell_live_pid(const std::filesystem::path& shell_dir, const ShellHostEnv& env);

// Closes the owner's online shells (`close_online`) or relaunches its offline
// persistent ones (`relaunch_offline`); one line per shell that failed.
std::vector<std::string> shell_reconcile_owner(const std::filesystem::path& endpoint_root,
                                               std::string_view owner, const std::filesystem::path& adapters,
                                               bool close_online, bool relaunch_offline,
                                               const ShellHostEnv& env);

// The op's named arguments as a JSON object text ({"name":"value",...}, in
// declared order; names beyond the given texts left out), or the refusal.
std::expected<std::string, std::string> shell_cmd_args(const Shell& section, std::string_view op,
                                                       const std::vector<std::string>& given);

}  // namespace vyn::hubs
