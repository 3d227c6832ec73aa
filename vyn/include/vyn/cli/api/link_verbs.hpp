// The shell side of a shell link: `api tunnel`, `api drive-poll` and
// `api owner-shutdown`. The shell's program presents its link token instead
// of a caller proof; a token that no shell holds, or that belongs to another
// shell than the id given, is refused before anything else happens. Status
// and diagnostic lines go to standard error; only tunnel bytes and drive
// frames go to standard output.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyn::cli::api {

// What the verbs reach outside themselves; `link_verb_env_default` fills it
// from this process's home.
struct LinkVerbEnv {
    std::filesystem::path endpoint_root;
    std::function<std::expected<std::string, std::string>()> drive_socket;
    std::function<std::expected<std::string, std::string>()> tunnel_socket;
    // Standard input to its end, as bytes, or the read error's text.
    std::function<std::expected<std::string, std::string>()> read_input;
    // Raw bytes to standard output, flushed; failures are not reported.
    std::function<void(std::string_view)> write_output;
    // One line to standard error.
    std::function<void(std::string_view)> line;
    // This node's id (64 lower-case hex), none without a node key; never makes one.
    std::function<std::optional<std::string>()> node_id;
    // Whether the grant store admits "owner-shutdown" for the agent on the node.
    std::function<bool(std::string_view agent, std::string_view node)> shutdown_granted;
    // Suspends the owner: the (before, after) rest-state words when it
    // changed, none when it was already resting, or the error's text.
    std::function<std::expected<std::optional<std::pair<std::string, std::string>>, std::string>(
        std::string_view owner)>
        suspend_owner;
};

LinkVerbEnv link_verb_env_default();

struct LinkedShell {
    std::string owner;
    std::string shell;
};
// The shell the token belongs to, when it is `id`; otherwise the refusal
// line under `code` has been written and none comes back.
std::optional<LinkedShell> resolve_link(std::string_view code, std::string_view id, std::string_view token,
                                        const LinkVerbEnv& env);

int tunnel_command(std::string_view id, std::string_view direction, std::string_view token, const LinkVerbEnv& env);
int drive_poll_command(std::string_view id, std::string_view token, const LinkVerbEnv& env);
int owner_shutdown_command(std::string_view id, std::string_view token, const LinkVerbEnv& env);

}  // namespace vyn::cli::api
