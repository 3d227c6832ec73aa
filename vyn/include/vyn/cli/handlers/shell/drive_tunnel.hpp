// `vyn shell drive` and `vyn shell tunnel`: the owner's side of a shell's
// ephemeral control slot and of its byte tunnel. Every line goes to standard
// error; only the bytes a tunnel recv hands over go to standard output.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/groups/shell.hpp"
#include "vyn/hubs/shelllink/link_ops.hpp"

namespace vyn::cli {

struct ShellHubVerbEnv {
    std::filesystem::path root;
    // The calling session's endpoint, for a missing --owner.
    std::function<std::optional<std::string>()> caller;
    std::function<std::expected<void, std::string>()> ensure_daemon;
    hubs::LinkEnv link;
    std::function<std::expected<std::string, std::string>()> tunnel_socket;
    // A drive to `<shell>@<node>`: the exit code, after its one line.
    std::function<int(std::string_view owner, std::string_view node, std::string_view shell,
                      std::string_view drive_type, std::string_view payload)>
        remote_drive;
    std::function<std::expected<std::string, std::string>()> read_input;
    std::function<void(std::string_view)> write_output;
    std::function<void(std::string_view)> line;
};

ShellHubVerbEnv shell_hub_verb_env_default();

int shell_drive_run(const shell_action::Drive& verb, const ShellHubVerbEnv& env);
int shell_tunnel_run(const shell_action::Tunnel& verb, const ShellHubVerbEnv& env);

}  // namespace vyn::cli
