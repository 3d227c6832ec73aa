// Launching a shell: the preparation every mode shares (waker stopped, token
// rotated, template expanded), the direct child in a teardown job, the broker
// session of a "stdin" shell, and the route through the daemon's drive hub.
#include <fmt/format.h>

#include <chrono>

#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/program_path.hpp"
#include "vyn/runtime/exec/teardown_job.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::hubs {

namespace {

using runtime::manifest::CommandReceipt;

bool section_receipt_is(const Shell& section, CommandReceipt receipt) {
    return section.command_receipt && *section.command_receipt == receipt;
}

std::string path_text(const std::filesystem::path& p) {
    return p.string();
}

std::expected<std::filesystem::path, std::string> launch_dir(const ShellLaunchArgs& args) {
    auto dir = store::shell_entry_path(args.endpoint_root, args.owner, args.shell);
    if (!dir) return std::unexpected(dir.error().text());
    return *dir;
}

// The child must not survive unrecorded: it is killed and given a bounded wait.
std::string publication_cleanup(runtime::JobChild& child) {
    const auto pid = runtime::job_child_pid(child);
    runtime::job_child_kill_tree(child);
    auto waited = runtime::job_child_wait_timeout(child, shell_publication_cleanup_ms);
    if (!waited)
        return fmt::format("CLEANUP UNCONFIRMED for newly spawned pid={}: {}", pid, waited.error().message());
    if (!*waited) return fmt::format("CLEANUP UNCONFIRMED: newly spawned pid={} may still be running", pid);
    return "newly spawned child stopped";
}

std::expected<std::uint32_t, std::string> shell_publish_launch(const std::filesystem::path& dir,
                                                               runtime::JobChild& child,
                                                               const ShellHostEnv& env) {
    const auto pid = runtime::job_child_pid(child);
    // The stamp the spawn took while the child could not yet be reaped.
    auto recorded = store::shell_launch_record(dir, pid, child.start_stamp, wire::now_unix_ms());
    if (recorded) return pid;
    const auto error = fmt::format("record launch: {}; {}; previous identity retained",
                                   recorded.error().text(), publication_cleanup(child));
    shell_host_emit(env, fmt::format("SHELL_LAUNCH_PUBLICATION_FAILED:{}: {}", path_text(dir), error));
    return std::unexpected(error);
}

std::expected<std::uint32_t, std::string> shell_spawn_direct(const ShellLaunchArgs& args,
                                                             const ShellHostEnv& env) {
    auto dir = launch_dir(args);
    if (!dir) return std::unexpected(dir.error());
    auto prepared = shell_spawn_prepare(args, env);
    if (!prepared) return std::unexpected(prepared.error());
    const std::string program = prepared->argv.front();
    const std::vector<std::string> rest(prepared->argv.begin() + 1, prepared->argv.end());
    auto child = runtime::spawn_in_teardown_job(
        program, rest, {{std::string(link_token_env), prepared->token}}, {}, std::nullopt);
    if (!child) return std::unexpected(fmt::format("spawn {}: {}", program, child.error().message()));
    return shell_publish_launch(*dir, *child, env);
}

std::string broker_teardown_verdict(std::string_view socket, std::uint64_t session_id) {
    auto client = wire::broker_connect_with_reader(socket, wire::now_unix_ms(),
                                                   std::chrono::milliseconds(shell_publication_cleanup_ms),
                                                   !wire::pump_trace_enabled());
    if (!client)
        return fmt::format("CLEANUP UNCONFIRMED for newly spawned session={}: {}; it may still be running",
                           session_id, client.error().text());
    if (auto sent = wire::broker_session_teardown(*client, session_id, std::nullopt); !sent)
        return fmt::format("CLEANUP UNCONFIRMED for newly spawned session={}: {}; it may still be running",
                           session_id, sent.error().text());
    return fmt::format("teardown requested for newly spawned session={}; completion unconfirmed", session_id);
}

std::expected<std::uint32_t, std::string> shell_spawn_via_broker(std::string_view socket,
                                                                 const ShellLaunchArgs& args,
                                                                 const ShellHostEnv& env) {
    auto dir = launch_dir(args);
    if (!dir) return std::unexpected(dir.error());
    auto prepared = shell_spawn_prepare(args, env);
    if (!prepared) return std::unexpected(prepared.error());
    auto client = wire::broker_connect_with_reader(
        socket, wire::now_unix_ms(), std::chrono::milliseconds(env.broker_read_deadline_ms), true);
    if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().text()));
    wire::SpawnReq req;
    req.program = prepared->argv.front();
    req.args.assign(prepared->argv.begin() + 1, prepared->argv.end());
    req.rows = shell_session_rows;
    req.cols = shell_session_cols;
    req.endpoint = shell_sender_id(args.owner, args.shell);
    req.env.emplace(std::string(link_token_env), prepared->token);
    auto spawned = wire::broker_spawn(*client, req);
    if (!spawned) return std::unexpected(fmt::format("broker spawn: {}", spawned.error().text()));
    const std::uint32_t pid = spawned->pid.value_or(0);
    // Only the broker could read the stamp while the program was surely its
    // own: read here, it may be of a process that took the id since.
    auto recorded = store::shell_launch_record(*dir, pid, spawned->pid_started_at, wire::now_unix_ms());
    if (recorded) return pid;
    const auto error =
        fmt::format("record launch: {}; {}; previous identity retained", recorded.error().text(),
                    broker_teardown_verdict(socket, spawned->session_id));
    shell_host_emit(env,
                    fmt::format("SHELL_LAUNCH_PUBLICATION_FAILED:{}/{}: {}", args.owner, args.shell, error));
    return std::unexpected(error);
}

void shell_in_process_line(const ShellHostEnv& env, std::string_view shell, std::string_view reason) {
    shell_host_emit(
        env, fmt::format("SHELL_LAUNCH_IN_PROCESS:{}: {} — spawning from THIS process instead, so the "
                         "binary joins THIS process's Job Object (a DETACH_BREAKAWAY_DENIED line names "
                         "it); the first daemon-side wake re-spawns it job-neutrally",
                         shell, reason));
}

}  // namespace

std::expected<ShellPrepared, std::string> shell_spawn_prepare(const ShellLaunchArgs& args,
                                                              const ShellHostEnv& env) {
    auto dir = launch_dir(args);
    if (!dir) return std::unexpected(dir.error());
    waker_kill_recorded(*dir, env);
    waker_gaveup_clear(*dir);

    const auto current = shell_link_token_read(*dir);
    const auto retired = link_token_file_read(*dir / link_token_retired_file);
    ShellPrepared prepared;
    prepared.token = link_token_mint();
    if (auto parked = store::write_atomic(*dir / link_token_file, prepared.token); !parked)
        return std::unexpected(fmt::format("park token: {}", parked.error().text()));
    // Every pending line stamped under either older token is carried over, so
    // nothing queued for the shell is lost to the rotation, and a binary
    // started with an old token can no longer read it.
    const auto new_key = link_key_derive(prepared.token);
    for (const auto& old : {current, retired})
        if (old) (void)shellchan_restamp_spool(*dir, link_key_derive(*old), new_key);
    if (current) (void)store::write_atomic(*dir / link_token_retired_file, *current);

    runtime::TemplateVars vars;
    vars["id"] = args.shell;
    vars["adapter_name"] = args.adapter_name;
    vars["link_token"] = prepared.token;
    vars["perch_dir"] = path_text(*dir);
    if (args.adapter_dir) vars["adapter_dir"] = path_text(*args.adapter_dir);
    auto argv = runtime::expand_command_argv(args.section.spawn, vars);
    if (!argv) return std::unexpected(argv.error().text());
    if (argv->empty()) return std::unexpected(std::string("empty spawn command"));
    if (args.adapter_dir) argv->front() = runtime::resolve_program_path(argv->front(), *args.adapter_dir);
    prepared.argv = std::move(*argv);
    return prepared;
}

bool shell_spawns_directly(const Shell& section) {
    return !section.command_receipt || *section.command_receipt == CommandReceipt::Relay;
}

std::expected<std::uint32_t, std::string> shell_spawn(const ShellLaunchArgs& args, const ShellHostEnv& env) {
    if (section_receipt_is(args.section, CommandReceipt::Http))
        return std::unexpected(
            std::string("command_receipt=http is not implemented yet — spawn refused (an "
                        "unimplemented mode never falls back silently)"));
    if (section_receipt_is(args.section, CommandReceipt::Stdin)) {
        auto socket = shell_host_broker_up(env);
        if (!socket) return std::unexpected(socket.error());
        return shell_spawn_via_broker(*socket, args, env);
    }
    return shell_spawn_direct(args, env);
}

std::expected<std::uint32_t, ShellSpawnError> shell_spawn_routed(bool route, const ShellLaunchArgs& args,
                                                                 const ShellHostEnv& env) {
    const auto plain = [&]() -> std::expected<std::uint32_t, ShellSpawnError> {
        auto spawned = shell_spawn(args, env);
        if (!spawned) return std::unexpected(ShellSpawnError{ShellSpawnError::Kind::Failed, spawned.error()});
        return *spawned;
    };
    if (!route || !shell_spawns_directly(args.section)) return plain();

    LaunchRouteOutcome outcome{LaunchRouteOutcome::Kind::NotAccepted, "the daemon's drive hub is not running",
                               0};
    if (env.launch_route) outcome = env.launch_route(args.owner, args.shell, args.endpoint_root);
    switch (outcome.kind) {
        case LaunchRouteOutcome::Kind::Launched:
            return outcome.pid;
        case LaunchRouteOutcome::Kind::Failed:
            return std::unexpected(ShellSpawnError{ShellSpawnError::Kind::Failed, outcome.text});
        case LaunchRouteOutcome::Kind::Indeterminate:
            return std::unexpected(ShellSpawnError{ShellSpawnError::Kind::OutcomeUnknown, outcome.text});
        case LaunchRouteOutcome::Kind::Unanswered:
            if (auto dir = launch_dir(args)) {
                if (auto live = shell_live_pid(*dir, env)) {
                    shell_host_emit(
                        env, fmt::format("SHELL_LAUNCH_ALREADY_LIVE:{}: a launch of this instance is "
                                         "already running (pid={}) — standing down instead of spawning "
                                         "a second binary",
                                         args.shell, *live));
                    return *live;
                }
            }
            break;
        case LaunchRouteOutcome::Kind::NotAccepted:
            break;
    }
    shell_in_process_line(env, args.shell, outcome.text);
    return plain();
}

}  // namespace vyn::hubs
