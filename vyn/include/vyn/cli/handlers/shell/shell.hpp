// `vyn shell spawn|list|teardown|rename|relink|cmd|send`: an owner endpoint's
// hosted shell instances. Every action works on one owner's instances only,
// named by --owner or else by the calling session. All status and error lines
// go to standard error; standard output carries only the listing.
//
// Spawning is a capability: the adapter's cap and approval gates run before a
// record is written or a program started, and the consent prompt refuses to
// let an agent session answer its own question.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/groups/shell.hpp"
#include "vyn/cli/handlers/consent.hpp"
#include "vyn/cli/wansend/remote_call.hpp"
#include "vyn/hubs/shelllink/link_ops.hpp"
#include "vyn/runtime/manifest/shell.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

struct ShellEnv {
    proto::Sink* out = nullptr;
    proto::Sink* err = nullptr;
    bool json = false;
    std::filesystem::path home;
    std::filesystem::path root;  // the per-endpoint root directory
    std::filesystem::path adapters;
    std::filesystem::path grants_path;
    std::filesystem::path transfers;
    // The calling session's endpoint, when there is one.
    std::function<std::optional<std::string>()> caller;
    // This node's id; none while the node has no key (never creates one).
    std::function<std::optional<std::string>()> node_id;
    // The shell host and the hubs it reaches (launches go through the daemon).
    hubs::LinkEnv link;
    ConsentPromptEnv consent;
    // One shell-link request to the node named in the target "{owner}@{node}".
    std::function<wansend::ShellCallOutcome(std::string_view target, const wansend::ShellCallFields&)> remote;
    // Pumps the shell's pending lines into its standard input; the frames written.
    std::function<std::expected<std::uint64_t, std::string>(std::string_view owner, std::string_view shell)>
        stdin_deliver;
    // Nanoseconds since the Unix epoch (0 before it).
    std::function<std::uint64_t()> now_ns;
};

// Everything from this process's home, standard streams and daemon.
ShellEnv shell_env_of_process(bool json, proto::Sink& out, proto::Sink& err);

// The entry: resolves the owner (the action's NO_SELF line and 1 without
// one), then runs the action; the exit code.
int shell_command(const ShellAction& action, const ShellEnv& env);

// --- the pieces the actions share ---

// The --owner text, else the calling session's endpoint, else none.
std::optional<std::string> resolve_shell_owner(const std::optional<std::string>& owner, const ShellEnv& env);

// Hands what was just spooled to the shell by its command receipt: a "stdin"
// shell gets it through the daemon now, any other drains it itself. Prints
// SHELL_SENT or SHELL_SPOOLED with the label; always 0.
int shell_local_deliver(const ShellEnv& env, std::string_view owner, std::string_view id,
                        const runtime::manifest::Shell& section, std::string_view label);

// Runs `verb` with its arguments on the owner's node; prints one line, the exit code.
int shell_remote_op(const ShellEnv& env, std::string_view owner, std::string_view node, std::string_view shell,
                    std::string_view verb, const std::vector<std::string>& args, bool force);

// The one-line report of a refused link operation under `prefix`; 1.
int link_action_report(const ShellEnv& env, std::string_view prefix, std::string_view reference,
                       std::string_view owner, const hubs::LinkError& error);

// The actions, after the owner is known.
int shell_spawn_run(const shell_action::Spawn& spawn, std::string_view owner, const ShellEnv& env);
int shell_list_run(std::string_view owner, const ShellEnv& env);
int shell_teardown_run(std::string_view reference, std::string_view owner, const ShellEnv& env);
int shell_rename_run(std::string_view reference, std::string_view alias, std::string_view owner,
                     const ShellEnv& env);
int shell_relink_run(std::string_view reference, bool force, std::string_view owner, const ShellEnv& env);
int shell_cmd_run(std::string_view reference, const std::vector<std::string>& words, std::string_view owner,
                  const ShellEnv& env);
int shell_send_run(const shell_action::Send& send, std::string_view owner, const ShellEnv& env);

}  // namespace vyn::cli
