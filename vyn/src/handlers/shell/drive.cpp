#include <fmt/format.h>

#include <cstdio>

#include "vyn/cli/handlers/shell/definitions.hpp"
#include "vyn/cli/handlers/shell/drive_tunnel.hpp"
#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/shellhost/shell_host_wiring.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/sys/stdin_read.hpp"

namespace vyn::cli {

namespace {

// The instance a reference names (its name, or else an alias); the reference
// itself when nothing matches, so the operation reports the missing shell.
std::string shell_hub_ref_name(const ShellHubVerbEnv& env, std::string_view owner, std::string_view reference) {
    if (auto found = store::shell_find(env.root, owner, reference)) return found->name;
    return std::string(reference);
}

}  // namespace

ShellHubVerbEnv shell_hub_verb_env_default() {
    ShellHubVerbEnv env;
    auto home = store::home_dir();
    if (auto root = store::endpoint_root_dir()) env.root = *root;
    env.caller = [] { return msg::resolve_session_endpoint(); };
    env.ensure_daemon = []() -> std::expected<void, std::string> {
        if (auto up = daemon::daemon_autostart_if_needed(); !up) return std::unexpected(up.error().text());
        return {};
    };
    if (home) env.link = daemon::link_env_in(*home);
    env.tunnel_socket = []() -> std::expected<std::string, std::string> {
        auto name = daemon::tunnel_socket_name();
        if (!name) return std::unexpected(name.error().text());
        return *name;
    };
    // Another node's shell is driven through the shell link, as its commands are.
    env.remote_drive = [](std::string_view owner, std::string_view node, std::string_view shell,
                          std::string_view drive_type, std::string_view payload) {
        proto::FdSink out(1);
        proto::StderrSink err;
        const auto shell_env = shell_env_of_process(false, out, err);
        return shell_remote_op(shell_env, owner, node, shell, "drive",
                               {std::string(drive_type), std::string(payload)}, false);
    };
    env.read_input = []() -> std::expected<std::string, std::string> {
        auto bytes = sys::read_stdin_checked();
        if (!bytes) return std::unexpected(std::string("standard input could not be read"));
        return std::move(*bytes);
    };
    env.write_output = [](std::string_view bytes) {
        (void)std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        (void)std::fflush(stdout);
    };
    env.line = [](std::string_view text) { (void)proto::emit_line(text); };
    return env;
}

int shell_drive_run(const shell_action::Drive& verb, const ShellHubVerbEnv& env) {
    auto owner = verb.owner ? verb.owner : env.caller();
    if (!owner) {
        env.line("NO_SELF: shell drive needs an owner (--owner <id> or $QAV_SESSION_ID)");
        return 1;
    }
    if (const auto at = verb.shell_ref.find('@'); at != std::string::npos)
        return env.remote_drive(*owner, std::string_view(verb.shell_ref).substr(at + 1),
                                std::string_view(verb.shell_ref).substr(0, at), verb.drive_type, verb.payload);
    if (auto up = env.ensure_daemon(); !up) {
        env.line(fmt::format("SHELL_DRIVE_FAIL: daemon start: {}", up.error()));
        return 1;
    }
    const auto name = shell_hub_ref_name(env, *owner, verb.shell_ref);
    auto done = hubs::shell_drive(env.root, *owner, name, verb.drive_type, verb.payload, env.link);
    if (!done) {
        if (done.error().kind == hubs::LinkError::Kind::NoShell)
            env.line(fmt::format("NO_SHELL:{}: no such instance for {}", verb.shell_ref, *owner));
        else
            env.line(fmt::format("SHELL_DRIVE_FAIL:{}: {}", verb.shell_ref, done.error().display()));
        return 1;
    }
    if (done->dropped)
        env.line(fmt::format("DRIVE_DROPPED:{} type={} (shell offline — drive is never spooled)", done->name,
                             done->drive_type));
    else
        env.line(fmt::format("SHELL_DRIVEN:{} type={} (latest-wins slot; drains via api drive-poll --link)",
                             done->name, done->drive_type));
    return 0;
}

namespace shell_action {
void define_drive(Command& cmd) {
    cmd.arg(shell_ref(&Drive::shell_ref, "Canonical id or alias"))
        .arg(option(&Drive::drive_type)
                 .long_form("type")
                 .required()
                 .help("The drive payload type (vocabulary-checked against `[shell.drive]`)"))
        .arg(positional(&Drive::payload)
                 .required()
                 .help("The opaque control payload (descriptive text / encoded blob reference)"))
        .arg(owner(&Drive::owner))
        .about(
            "Drive the shell with a typed, EPHEMERAL control payload: the owner→shell mirror of "
            "sensory. "
            "The drive-type is vocabulary-checked against `[shell.drive]`, held in a single "
            "latest-wins "
            "in-memory slot on the daemon, and drained by the shell's `api drive-poll --link`. NEVER "
            "spooled — an offline shell drops the payload with a diagnostic (control is "
            "live-or-drop, "
            "never replayed)");
}

int handle_drive(const Drive& verb, const Invocation&) {
    return shell_drive_run(verb, shell_hub_verb_env_default());
}
}  // namespace shell_action

}  // namespace vyn::cli
