// The shell link operations and the answer to one peer request.
#include "vyn/hubs/shelllink/link_ops.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/hubs/shellhost/link_token.hpp"
#include "vyn/policy/grants/consent.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/net/shelllink/shell_link_answer.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"

namespace vyn::hubs {

namespace {

using runtime::manifest::CommandReceipt;
using runtime::manifest::ShellApproval;

std::optional<std::filesystem::path> link_shell_dir(const std::filesystem::path& root, std::string_view owner,
                                                    std::string_view shell) {
    if (!net::shelllink::shell_link_names_pass(owner, shell)) return std::nullopt;
    auto dir = store::shell_entry_path(root, owner, shell);
    if (!dir) return std::nullopt;
    return *dir;
}

bool link_shell_online(const std::filesystem::path& dir, const store::ShellInfo& info, const LinkEnv& env) {
    return env.shell.probe ? store::shell_is_online(dir, info, env.shell.probe) : store::shell_is_online(dir, info);
}

std::string link_launch_failure(const ShellSpawnError& error) {
    if (error.kind == ShellSpawnError::Kind::OutcomeUnknown)
        return fmt::format(
            "launch handed to the daemon, outcome UNKNOWN — the binary may or may not be running ({}); check "
            "`vyn shell list` before relinking again",
            error.text);
    return fmt::format("launch: {}", error.text);
}

}  // namespace

std::string_view stop_receipt_text(StopReceipt receipt) {
    switch (receipt) {
        case StopReceipt::Ours:
            return "the pid+birth pair still matches the binary we launched — it outlived the close";
        case StopReceipt::Unstamped:
            return "a process holds that pid and the record carries no birth stamp, so a survivor and a "
                   "recycled pid cannot be told apart";
        case StopReceipt::Unproven:
            break;
    }
    return "the process could not be identified (no process table, or an unreadable start time) — nothing is "
           "claimed about that pid";
}

std::string LinkError::display() const {
    switch (kind) {
        case Kind::NoShell:
            return "no such instance for that owner";
        case Kind::AdapterUnregistered:
            return fmt::format("adapter {} is not registered/active", text);
        case Kind::ReceiptUnsupported:
            return "command_receipt=http is not implemented yet";
        case Kind::NoLink:
            return "no link token parked (never launched)";
        case Kind::Vocab:
        case Kind::Failed:
            return text;
        case Kind::AlreadyOnline:
            return "already online — relink is the online switch";
        case Kind::ForceEphemeral:
            return "an ephemeral instance has no stop-and-restart shape: its close IS its teardown (perch + "
                   "spool history erased), so --force would destroy what it was asked to restart — tear it "
                   "down and spawn a replacement instead";
        case Kind::ForceSurvivor:
            return fmt::format(
                "the link closed but pid={} was not proven stopped ({}) — refusing to launch a second binary "
                "for one instance",
                pid, stop_receipt_text(receipt));
        case Kind::NeedsApproval:
            break;
    }
    return fmt::format("op '{}' needs approval (ungranted)", approval.capability);
}

std::string LinkError::debug() const {
    switch (kind) {
        case Kind::NoShell:
            return "NoShell";
        case Kind::AdapterUnregistered:
            return fmt::format("AdapterUnregistered({})", proto::string_debug_form(text));
        case Kind::ReceiptUnsupported:
            return "ReceiptUnsupported";
        case Kind::NoLink:
            return "NoLink";
        case Kind::Vocab:
            return fmt::format("Vocab({})", proto::string_debug_form(text));
        case Kind::Failed:
            return fmt::format("Failed({})", proto::string_debug_form(text));
        case Kind::AlreadyOnline:
            return "AlreadyOnline";
        case Kind::ForceEphemeral:
            return "ForceEphemeral";
        case Kind::ForceSurvivor:
            return fmt::format("ForceSurvivor({})", pid);
        case Kind::NeedsApproval:
            break;
    }
    return fmt::format("NeedsApproval({})", proto::string_debug_form(approval.capability));
}

LinkEnv link_env_default(ShellHostEnv shell) {
    LinkEnv env;
    env.shell = std::move(shell);
    if (auto adapters = store::adapters_dir()) env.adapters = *adapters;
    env.node_id = [] { return store::local_node_id_or_empty(); };
    env.grants = [] { return policy::grants::grant_store_load(); };
    return env;
}

std::expected<ResolvedShell, LinkError> shell_instance_resolve(const std::filesystem::path& root,
                                                               std::string_view owner, std::string_view shell,
                                                               const LinkEnv& env) {
    auto dir = link_shell_dir(root, owner, shell);
    if (!dir) return std::unexpected(LinkError::of(LinkError::Kind::NoShell));
    auto info = store::shell_record_read(*dir);
    if (!info) return std::unexpected(LinkError::of(LinkError::Kind::NoShell));
    // A load failure, a harness adapter and a manifest without [shell] are one refusal.
    auto adapter = shell_adapter_load(env.adapters, info->adapter_name);
    if (!adapter) return std::unexpected(LinkError::of(LinkError::Kind::AdapterUnregistered, info->adapter_name));
    return ResolvedShell{std::string(shell), *dir, std::move(*info), std::move(adapter->section),
                         std::move(adapter->adapter_dir)};
}

std::optional<LinkError> shell_act_gate(const Shell& section, std::string_view owner, std::string_view op,
                                        const LinkEnv& env) {
    auto found = section.capabilities.find(op);
    if (found == section.capabilities.end() || found->second.require_approval == ShellApproval::None)
        return std::nullopt;
    const bool remembered = found->second.require_approval == ShellApproval::Remembered;
    policy::grants::GrantRow row{fmt::format("shell-act:{}", op), std::string(owner),
                                 env.node_id ? env.node_id() : std::string(), found->second.class_key};
    // Under "always" the grant store is never consulted.
    if (remembered) {
        const auto grants = env.grants ? env.grants() : policy::grants::GrantStore{};
        const auto verdict = policy::grants::capability_verdict_with(grants, row.capability, row.agent, row.node,
                                                                     row.qualifier, std::nullopt);
        if (verdict.kind == policy::grants::CapabilityVerdict::Kind::Granted) return std::nullopt;
    }
    LinkError error = LinkError::of(LinkError::Kind::NeedsApproval);
    error.approval = std::move(row);
    error.remembered = remembered;
    return error;
}

std::expected<CmdQueued, LinkError> shell_cmd(const std::filesystem::path& root, std::string_view owner,
                                              std::string_view shell, std::string_view op,
                                              const std::vector<std::string>& args, const LinkEnv& env) {
    auto resolved = shell_instance_resolve(root, owner, shell, env);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->section.command_receipt == CommandReceipt::Http)
        return std::unexpected(LinkError::of(LinkError::Kind::ReceiptUnsupported));
    auto token = shell_link_token_read(resolved->dir);
    if (!token) return std::unexpected(LinkError::of(LinkError::Kind::NoLink));
    // An undeclared op is refused here, before the gate could let it through.
    auto named = shell_cmd_args(resolved->section, op, args);
    if (!named) return std::unexpected(LinkError::of(LinkError::Kind::Vocab, named.error()));
    if (auto refused = shell_act_gate(resolved->section, owner, op, env)) return std::unexpected(*refused);
    const auto event = shellchan_render_command(owner, op, *named);
    const auto stamped = link_stamp(link_key_derive(*token), event);
    if (auto appended = shell_spool_append(root, owner, shell, stamped); !appended)
        return std::unexpected(LinkError::of(LinkError::Kind::Failed, appended.error()));
    return CmdQueued{resolved->name, std::move(resolved->section)};
}

std::expected<DriveDone, LinkError> shell_drive(const std::filesystem::path& root, std::string_view owner,
                                                std::string_view shell, std::string_view drive_type,
                                                std::string_view payload, const LinkEnv& env) {
    auto resolved = shell_instance_resolve(root, owner, shell, env);
    if (!resolved) return std::unexpected(resolved.error());
    const auto& types = resolved->section.drive.types;
    if (std::find(types.begin(), types.end(), drive_type) == types.end())
        return std::unexpected(LinkError::of(
            LinkError::Kind::Vocab, fmt::format("unknown drive-type '{}' — the shell's drive vocabulary is [{}]",
                                                drive_type, fmt::join(types, ", "))));
    DriveDone done{resolved->name, std::string(drive_type), false};
    // A drive never spools and never wakes: the payload of an offline shell is lost.
    if (!link_shell_online(resolved->dir, resolved->info, env)) {
        done.dropped = true;
        return done;
    }
    auto token = shell_link_token_read(resolved->dir);
    if (!token) return std::unexpected(LinkError::of(LinkError::Kind::NoLink));
    const auto event = shellchan_render_drive(owner, drive_type, payload);
    auto written = env.drive_write ? env.drive_write(owner, shell, *token, event)
                                   : std::expected<void, std::string>(std::unexpected(std::string(drive_hub_absent)));
    if (!written)
        return std::unexpected(
            LinkError::of(LinkError::Kind::Failed, fmt::format("drive slot write: {}", written.error())));
    return done;
}

std::optional<LinkError> shell_force_stop(const std::filesystem::path& root, std::string_view owner,
                                          const ResolvedShell& resolved, const LinkEnv& env) {
    if (resolved.section.ephemeral) return LinkError::of(LinkError::Kind::ForceEphemeral);
    // Read before the close, which retires it; a pid of 0 is no launch.
    auto identity = store::shell_process_identity(resolved.dir);
    if (identity && identity->pid == 0) identity.reset();
    auto closed = shell_close(root, owner, resolved.name, resolved.section, env.shell);
    if (!closed) return LinkError::of(LinkError::Kind::Failed, fmt::format("force stop: {}", closed.error()));
    if (!*closed) return LinkError::of(LinkError::Kind::ForceEphemeral);
    if (identity) {
        std::optional<StopReceipt> receipt;
        switch (shell_host_liveness(env.shell, identity->pid, identity->start_stamp)) {
            case sys::ProcessLiveness::Gone:
                break;
            case sys::ProcessLiveness::Alive:
                receipt = identity->start_stamp ? StopReceipt::Ours : StopReceipt::Unstamped;
                break;
            case sys::ProcessLiveness::Unknown:
                receipt = StopReceipt::Unproven;
                break;
        }
        if (receipt) {
            LinkError error = LinkError::of(LinkError::Kind::ForceSurvivor);
            error.pid = identity->pid;
            error.receipt = *receipt;
            return error;
        }
    }
    shell_host_emit(env.shell, fmt::format("SHELL_FORCE_STOPPED:{} owner={}: link broken and the binary stopped — "
                                           "relinking",
                                           resolved.name, owner));
    return std::nullopt;
}

std::expected<Relinked, LinkError> shell_relink(bool route, const std::filesystem::path& root,
                                                std::string_view owner, std::string_view shell, bool force,
                                                const LinkEnv& env) {
    auto resolved = shell_instance_resolve(root, owner, shell, env);
    if (!resolved) return std::unexpected(resolved.error());
    if (link_shell_online(resolved->dir, resolved->info, env)) {
        if (!force) return std::unexpected(LinkError::of(LinkError::Kind::AlreadyOnline));
        if (auto stopped = shell_force_stop(root, owner, *resolved, env)) return std::unexpected(*stopped);
    }
    ShellLaunchArgs args{root,
                         std::string(owner),
                         resolved->name,
                         resolved->info.adapter_name,
                         resolved->adapter_dir,
                         resolved->section};
    auto launched = shell_spawn_routed(route, args, env.shell);
    if (!launched) return std::unexpected(LinkError::of(LinkError::Kind::Failed, link_launch_failure(launched.error())));
    return Relinked{resolved->name, *launched};
}

std::expected<Relinked, LinkError> shell_relink_unforced(bool route, const std::filesystem::path& root,
                                                         std::string_view owner, std::string_view shell,
                                                         const LinkEnv& env) {
    return shell_relink(route, root, owner, shell, false, env);
}

std::optional<std::string> shell_wake_after_cmd(bool route, const std::filesystem::path& root,
                                                std::string_view owner, std::string_view shell,
                                                const Shell& section, const LinkEnv& env) {
    // Without a record the shell counts as not offline: nothing is woken.
    auto dir = link_shell_dir(root, owner, shell);
    if (!dir) return std::nullopt;
    auto info = store::shell_record_read(*dir);
    if (!info || link_shell_online(*dir, *info, env) || !section.persistent) return std::nullopt;
    auto woke = shell_relink_unforced(route, root, owner, shell, env);
    if (woke) return fmt::format("woke binary pid={}", woke->pid);
    if (woke.error().kind == LinkError::Kind::AlreadyOnline) return std::nullopt;
    return fmt::format("wake failed: {}", woke.error().display());
}

std::optional<std::string> shell_wake_note(const std::filesystem::path& root, std::string_view owner,
                                           std::string_view shell, const Shell& section, const LinkEnv& env) {
    return shell_wake_after_cmd(false, root, owner, shell, section, env);
}

std::expected<bool, std::string> shell_tunnel_open(const std::filesystem::path& root, std::string_view owner,
                                                   std::string_view shell, const LinkEnv& env) {
    auto resolved = shell_instance_resolve(root, owner, shell, env);
    if (!resolved || !resolved->section.tunnel.enable) return false;
    auto token = shell_link_token_read(resolved->dir);
    if (!token) return false;
    if (!env.tunnel_ensure) return std::unexpected(std::string(tunnel_hub_absent));
    if (auto ensured = env.tunnel_ensure(owner, shell, *token); !ensured) return std::unexpected(ensured.error());
    return true;
}

std::optional<std::string> shell_tunnel_resolve(const std::filesystem::path& root, std::string_view owner,
                                                std::string_view shell, const LinkEnv& env) {
    auto resolved = shell_instance_resolve(root, owner, shell, env);
    if (!resolved) return std::nullopt;
    auto token = shell_link_token_read(resolved->dir);
    if (!token || !env.tunnel_resolve) return std::nullopt;
    return env.tunnel_resolve(owner, shell, *token);
}

std::expected<HubLaunch, std::string> shell_launch_for_hub(const std::filesystem::path& root,
                                                           std::string_view owner, std::string_view shell,
                                                           const LinkEnv& env) {
    auto resolved = shell_instance_resolve(root, owner, shell, env);
    if (!resolved) return std::unexpected(resolved.error().debug());
    if (auto live = shell_live_pid(resolved->dir, env.shell)) {
        shell_host_emit(env.shell,
                        fmt::format("SHELL_LAUNCH_STOOD_DOWN:{}: already launched pid={} (online at bind)",
                                    resolved->name, *live));
        return HubLaunch{*live, true};
    }
    ShellLaunchArgs args{root,
                         std::string(owner),
                         resolved->name,
                         resolved->info.adapter_name,
                         resolved->adapter_dir,
                         resolved->section};
    auto spawned = shell_spawn(args, env.shell);
    if (!spawned) return std::unexpected(spawned.error());
    return HubLaunch{*spawned, false};
}

namespace {

namespace slf = net::shelllink::failure;

net::shelllink::ShellLinkFailure link_failure_of(const LinkError& error) {
    if (error.kind == LinkError::Kind::NoShell) return slf::NoShell{};
    if (error.kind == LinkError::Kind::NeedsApproval) return slf::NeedsApproval{error.approval.capability};
    return slf::Other{error.display()};
}

// The shell operations as the link's answer sees them, for one request.
class LinkOpsServices final : public net::shelllink::ShellLinkServices {
  public:
    LinkOpsServices(const std::filesystem::path& root, const LinkEnv& env) : root_(root), env_(env) {}

    std::expected<net::shelllink::Relinked, net::shelllink::ShellLinkFailure> relink(std::string_view owner,
                                                                                       std::string_view shell,
                                                                                       bool force) override {
        auto done = shell_relink(false, root_, owner, shell, force, env_);
        if (done) return net::shelllink::Relinked{done->pid};
        // The serving node counts an unforced relink of an online shell as done.
        if (!force && done.error().kind == LinkError::Kind::AlreadyOnline) return net::shelllink::Relinked{};
        return std::unexpected(link_failure_of(done.error()));
    }

    std::expected<net::shelllink::Spooled, net::shelllink::ShellLinkFailure> cmd(
        std::string_view owner, std::string_view shell, std::string_view op,
        std::span<const std::string> op_args) override {
        auto queued = shell_cmd(root_, owner, shell, op, std::vector<std::string>(op_args.begin(), op_args.end()), env_);
        if (!queued) return std::unexpected(link_failure_of(queued.error()));
        net::shelllink::Spooled spooled;
        auto dir = link_shell_dir(root_, owner, shell);
        auto info = dir ? store::shell_record_read(*dir) : std::nullopt;
        if (info && !link_shell_online(*dir, *info, env_) && queued->section.persistent) {
            auto woke = shell_relink_unforced(false, root_, owner, shell, env_);
            if (woke)
                spooled.woke = net::shelllink::CountOrError{woke->pid, {}};
            else if (woke.error().kind != LinkError::Kind::AlreadyOnline)
                spooled.woke = net::shelllink::CountOrError{0, woke.error().display()};
        }
        if (queued->section.command_receipt == CommandReceipt::Stdin) {
            auto pumped = shellchan_deliver_stdin(root_, owner, shell, env_.shell);
            spooled.stdin_frames = pumped ? net::shelllink::CountOrError{*pumped, {}}
                                          : net::shelllink::CountOrError{0, pumped.error()};
        }
        return spooled;
    }

    std::expected<net::shelllink::Drove, net::shelllink::ShellLinkFailure> drive(std::string_view owner,
                                                                                   std::string_view shell,
                                                                                   std::string_view drive_type,
                                                                                   std::string_view payload) override {
        auto done = shell_drive(root_, owner, shell, drive_type, payload, env_);
        if (!done) return std::unexpected(link_failure_of(done.error()));
        return net::shelllink::Drove{!done->dropped};
    }

  private:
    const std::filesystem::path& root_;
    const LinkEnv& env_;
};

}  // namespace

std::pair<net::xnode::LinkServeOutcome, net::shelllink::ShellLinkReply> link_action_dispatch(
    const std::filesystem::path& root, const net::shelllink::ShellLinkRequest& request, const LinkEnv& env) {
    using Outcome = net::xnode::LinkServeOutcome;
    if (!net::shelllink::shell_link_names_pass(request.owner, request.shell_ref))
        return {Outcome{Outcome::Kind::Failed, "no shell"}, net::shelllink::ShellLinkReply{"no_shell", ""}};
    if (auto action = net::shelllink::shell_link_action(request); !action)
        return {Outcome{Outcome::Kind::BadRequest, action.error().detail}, action.error()};
    LinkOpsServices services(root, env);
    auto reply = net::shelllink::shell_link_answer(request, services);
    if (reply.outcome == "ok") return {Outcome{Outcome::Kind::Ok, reply.detail}, reply};
    if (reply.outcome == "no_shell") return {Outcome{Outcome::Kind::Failed, "no shell"}, reply};
    return {Outcome{Outcome::Kind::Failed, reply.detail}, reply};
}

}  // namespace vyn::hubs
