// The root command `vyn`: its version, about, the global --json, and the
// top-level commands in their order; and the conversion into `Cli`.
#include <algorithm>
#include <array>

#include "top_level_commands.hpp"
#include "vyn/cli/groups/root.hpp"

namespace vyn::cli {

namespace {

constexpr std::array<std::string_view, 25> top_level_names{
    "send",  "ring",    "seal",    "ready", "whoami", "subnet", "how-to",     "endpoint", "rc",
    "go",    "grant",   "adapter", "shell", "notif",  "update", "docs",       "serve",    "msg",
    "fetch", "install", "api",     "node",  "knock",  "vyn",    "spool-audit"};

// The docs server listens on loopback at its default port.
constexpr std::string_view default_docs_address = "http://127.0.0.1:5474/";

}  // namespace

std::string root_about() {
    return "vyn — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent "
           "lifecycle, "
           "terminal hosting, P2P networking, seamless self-update. Docs: " +
           std::string(default_docs_address) + " (vyn docs url)";
}

Command& top_level_subcommands(Command& root) {
    using namespace top_level;
    for (Command (*build)() : {send,  ring,    seal,    ready, whoami, subnet, how_to,     endpoint, rc,
                               go,    grant,   adapter, shell, notif,  update, docs,       serve,    msg,
                               fetch, install, api,     node,  knock,  vyn,    spool_audit})
        root.subcommand(build());
    // A bare `vyn` parses without a command.
    root.is_subcommand_required = false;
    return root;
}

Command cli_command() {
    Command root("vyn");
    root.arg(flag("json").global().help(
        "Emit machine-readable JSON instead of the human view. Honored by the read/status commands (list, "
        "whoami, "
        "status, description, role, the *-list queries, how-to); action commands ignore it"));
    top_level_subcommands(root);
    return std::move(root.version(std::string(vyn_version)).about(root_about()));
}

bool command_has_subcommand(std::string_view name) {
    return std::ranges::find(top_level_names, name) != top_level_names.end();
}

std::expected<Cli, ParseError> cli_from_matches(Matches& matches) {
    Cli cli;
    auto json = matches.take_flag("json");
    if (!json) return std::unexpected(std::move(json.error()));
    cli.json = *json;
    if (auto name = matches.subcommand_name(); name && command_has_subcommand(*name)) {
        auto command = cli_command_from_matches(matches);
        if (!command) return std::unexpected(std::move(command.error()));
        cli.command = std::move(*command);
    }
    return cli;
}

}  // namespace vyn::cli
