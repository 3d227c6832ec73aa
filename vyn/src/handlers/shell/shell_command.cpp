// The `vyn shell` entry: the owner every action is scoped to, the process's
// environment, and the refusal lines of the link operations.
#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "vyn/cli/handlers/endpoint/access_pieces.hpp"
#include "vyn/cli/handlers/shell/drive_tunnel.hpp"
#include "vyn/cli/handlers/shell/op_error.hpp"
#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/daemon/shellhost/shell_host_wiring.hpp"
#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli {

namespace {

std::string_view shell_no_self_line(const ShellAction& action) {
    return std::visit(
        [](const auto& a) -> std::string_view {
            using A = std::remove_cvref_t<decltype(a)>;
            if constexpr (std::is_same_v<A, shell_action::Spawn>)
                return "NO_SELF: shell spawn needs an owner (--owner <id> or $QAV_SESSION_ID)";
            else if constexpr (std::is_same_v<A, shell_action::List>)
                return "NO_SELF: shell list needs an owner (--owner <id> or $QAV_SESSION_ID)";
            else if constexpr (std::is_same_v<A, shell_action::Teardown>)
                return "NO_SELF: shell teardown needs an owner (--owner <id>)";
            else if constexpr (std::is_same_v<A, shell_action::Rename>)
                return "NO_SELF: shell rename needs an owner (--owner <id>)";
            else if constexpr (std::is_same_v<A, shell_action::Cmd>)
                return "NO_SELF: shell cmd needs an owner (--owner <id> or $QAV_SESSION_ID)";
            else if constexpr (std::is_same_v<A, shell_action::Drive>)
                return "NO_SELF: shell drive needs an owner (--owner <id> or $QAV_SESSION_ID)";
            else if constexpr (std::is_same_v<A, shell_action::Tunnel>)
                return "NO_SELF: shell tunnel needs an owner (--owner <id> or $QAV_SESSION_ID)";
            else if constexpr (std::is_same_v<A, shell_action::Send>)
                return "NO_SELF: shell send needs an owner (--owner <id> or $QAV_SESSION_ID)";
            else
                return "NO_SELF: shell relink needs an owner (--owner <id> or $QAV_SESSION_ID)";
        },
        action);
}

const std::optional<std::string>& shell_action_owner(const ShellAction& action) {
    return std::visit([](const auto& a) -> const std::optional<std::string>& { return a.owner; }, action);
}

ShellOpError shell_op_error_of(const hubs::LinkError& error) {
    using L = hubs::LinkError::Kind;
    using K = ShellOpError::Kind;
    ShellOpError op;
    switch (error.kind) {
        case L::NoShell:
            op.kind = K::NoShell;
            break;
        case L::AdapterUnregistered:
            op.kind = K::AdapterUnregistered;
            op.text = error.text;
            break;
        case L::ReceiptUnsupported:
            op.kind = K::ReceiptUnsupported;
            break;
        case L::NoLink:
            op.kind = K::NoLink;
            break;
        case L::Vocab:
            op.kind = K::Refused;
            op.text = error.text;
            break;
        case L::Failed:
            op.kind = K::Failed;
            op.text = error.text;
            break;
        case L::AlreadyOnline:
            op.kind = K::AlreadyOnline;
            break;
        case L::ForceEphemeral:
            op.kind = K::RelinkForceEphemeral;
            break;
        case L::ForceSurvivor:
            op.kind = K::RelinkForceSurvivor;
            op.pid = error.pid;
            op.reason = error.receipt == hubs::StopReceipt::Ours        ? SurvivorReason::Ours
                        : error.receipt == hubs::StopReceipt::Unstamped ? SurvivorReason::Unstamped
                                                                        : SurvivorReason::Unproven;
            break;
        case L::NeedsApproval: {
            op.kind = K::NeedsApproval;
            std::string_view cap = error.approval.capability;
            constexpr std::string_view act_prefix = "shell-act:";
            if (cap.starts_with(act_prefix)) cap.remove_prefix(act_prefix.size());
            op.text = std::string(cap);
            break;
        }
    }
    return op;
}

template <class Record>
int shell_row_run(const Record& record, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    const auto env = shell_env_of_process(invocation.json, out, err);
    if (env.root.empty()) {
        (void)proto::emit_line(err, "SHELL_FAIL: no home directory for the endpoints");
        return 1;
    }
    return shell_command(ShellAction{record}, env);
}

}  // namespace

std::optional<std::string> resolve_shell_owner(const std::optional<std::string>& owner, const ShellEnv& env) {
    if (owner) return owner;
    if (env.caller) return env.caller();
    return std::nullopt;
}

int link_action_report(const ShellEnv& env, std::string_view prefix, std::string_view reference,
                       std::string_view owner, const hubs::LinkError& error) {
    (void)proto::emit_line(*env.err, shell_op_error_line(prefix, reference, owner, shell_op_error_of(error)));
    return 1;
}

int shell_command(const ShellAction& action, const ShellEnv& env) {
    // The owner comes first: without one no other check runs, not even the alias's.
    const auto owner = resolve_shell_owner(shell_action_owner(action), env);
    if (!owner) {
        (void)proto::emit_line(*env.err, shell_no_self_line(action));
        return 1;
    }
    return std::visit(
        [&](const auto& a) -> int {
            using A = std::remove_cvref_t<decltype(a)>;
            if constexpr (std::is_same_v<A, shell_action::Spawn>)
                return shell_spawn_run(a, *owner, env);
            else if constexpr (std::is_same_v<A, shell_action::List>)
                return shell_list_run(*owner, env);
            else if constexpr (std::is_same_v<A, shell_action::Teardown>)
                return shell_teardown_run(a.shell_ref, *owner, env);
            else if constexpr (std::is_same_v<A, shell_action::Rename>)
                return shell_rename_run(a.shell_ref, a.alias, *owner, env);
            else if constexpr (std::is_same_v<A, shell_action::Cmd>)
                return shell_cmd_run(a.shell_ref, a.op, *owner, env);
            else if constexpr (std::is_same_v<A, shell_action::Send>)
                return shell_send_run(a, *owner, env);
            else if constexpr (std::is_same_v<A, shell_action::Relink>)
                return shell_relink_run(a.shell_ref, a.force, *owner, env);
            else {
                // Drive and tunnel go through the daemon's hubs, with the owner found here.
                auto hub = shell_hub_verb_env_default();
                hub.root = env.root;
                hub.caller = [owner] { return owner; };
                hub.line = [&env](std::string_view text) { (void)proto::emit_line(*env.err, text); };
                if constexpr (std::is_same_v<A, shell_action::Drive>)
                    return shell_drive_run(a, hub);
                else
                    return shell_tunnel_run(a, hub);
            }
        },
        action);
}

ShellEnv shell_env_of_process(bool json, proto::Sink& out, proto::Sink& err) {
    ShellEnv env;
    env.out = &out;
    env.err = &err;
    env.json = json;
    if (auto home = store::home_dir()) {
        env.home = *home;
        env.root = store::endpoint_root_dir_in(*home);
        env.adapters = store::adapters_dir_in(*home);
        env.grants_path = store::grants_path_in(*home);
        env.transfers = store::transfers_dir_in(*home);
        env.link = daemon::link_env_in(*home);
    }
    env.caller = [] { return msg::resolve_session_endpoint(); };
    env.node_id = [] { return local_node_id_if_keyed(); };
    env.consent = consent_prompt_env_of_process(err);
    env.remote = [home = env.home](std::string_view target, const wansend::ShellCallFields& fields) {
        return wansend::shell_remote_cli(home, target, fields);
    };
    env.stdin_deliver = [root = env.root, shell_env = env.link.shell](std::string_view owner,
                                                                      std::string_view shell) {
        return hubs::shellchan_deliver_stdin(root, owner, shell, shell_env);
    };
    env.now_ns = [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        return ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ns);
    };
    return env;
}

int shell_action::handle_spawn(const Spawn& record, const Invocation& invocation) {
    return shell_row_run(record, invocation);
}
int shell_action::handle_list(const List& record, const Invocation& invocation) {
    return shell_row_run(record, invocation);
}
int shell_action::handle_teardown(const Teardown& record, const Invocation& invocation) {
    return shell_row_run(record, invocation);
}
int shell_action::handle_rename(const Rename& record, const Invocation& invocation) {
    return shell_row_run(record, invocation);
}
int shell_action::handle_cmd(const Cmd& record, const Invocation& invocation) {
    return shell_row_run(record, invocation);
}
int shell_action::handle_send(const Send& record, const Invocation& invocation) {
    return shell_row_run(record, invocation);
}
int shell_action::handle_relink(const Relink& record, const Invocation& invocation) {
    return shell_row_run(record, invocation);
}

}  // namespace vyn::cli
