// `vyn shell spawn`: mint a new instance of a shell adapter and launch it.
// Every gate (cap, approval) runs before the record is written; a launch that
// certainly failed takes the record back, one whose outcome is unknown keeps
// it so that list, relink or teardown can settle it.
#include <fmt/format.h>

#include "vyn/cli/handlers/shell/definitions.hpp"
#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/policy/grants/grant_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::cli {

namespace {

namespace grants = policy::grants;
using runtime::manifest::OverCap;
using runtime::manifest::ShellApproval;

constexpr std::string_view spawn_capability = "spawn-shell";
constexpr std::string_view owner_shutdown_capability = "owner-shutdown";

// The node id a node-scoped spawn grant needs; the refusal line when the node
// has no identity.
std::optional<std::string> spawn_approval_node_id(const ShellEnv& env, std::string_view adapter) {
    if (auto node = env.node_id ? env.node_id() : std::nullopt; node && !node->empty()) return node;
    (void)proto::emit_line(
        *env.err, fmt::format("SHELL_APPROVAL_NO_IDENTITY:{}: this spawn is approval-gated and grant tuples are "
                              "node-scoped, but this node has no identity yet (run a pairing or any "
                              "daemon-starting command first)",
                              adapter));
    return std::nullopt;
}

grants::GrantRow spawn_grant_tuple(std::string_view owner, std::string_view adapter, std::string_view node) {
    return grants::GrantRow{std::string(spawn_capability), std::string(owner), std::string(node),
                            std::string(adapter)};
}

// The owner's instances of the adapter, whatever profile or status they have.
std::uint64_t spawn_instance_count(const ShellEnv& env, std::string_view owner, std::string_view adapter_name) {
    std::uint64_t count = 0;
    for (const auto& entry : store::shell_list(env.root, owner)) {
        std::string_view name = entry.info.adapter_name;
        if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
        if (name == adapter_name) ++count;
    }
    return count;
}

int spawn_prompt(const ShellEnv& env, const grants::GrantRow& row, bool persistable, std::string_view reason) {
    return prompt_spawn_approval(env.consent, row, persistable, reason);
}

// Cap and approval gates; 0 lets the spawn go on, anything else is its exit code.
int spawn_gates(const ShellEnv& env, std::string_view adapter, std::string_view owner,
                const runtime::manifest::Shell& section) {
    if (section.max_instances_per_owner) {
        const std::uint32_t cap = *section.max_instances_per_owner;
        const auto name = runtime::registry::split_adapter_option(adapter).adapter;
        const auto count = spawn_instance_count(env, owner, name);
        if (count >= cap) {
            if (section.over_cap == OverCap::Reject) {
                (void)proto::emit_line(*env.err,
                                       fmt::format("SHELL_CAP_REACHED:{}: {}/{} instance(s) exist for {} "
                                                   "(over_cap=reject; teardown one to free a slot)",
                                                   adapter, count, cap, owner));
                return 1;
            }
            auto node = spawn_approval_node_id(env, adapter);
            if (!node) return 1;
            if (int code = spawn_prompt(env, spawn_grant_tuple(owner, adapter, *node), false,
                                        fmt::format("at cap {}/{} (over_cap=approve)", count, cap));
                code != 0)
                return code;
        }
    }
    switch (section.require_approval) {
        case ShellApproval::None:
            return 0;
        case ShellApproval::Remembered: {
            auto node = spawn_approval_node_id(env, adapter);
            if (!node) return 1;
            // A standing grant lets the prompt through without a question.
            return spawn_prompt(env, spawn_grant_tuple(owner, adapter, *node), true,
                                "require_approval=remembered, ungranted");
        }
        case ShellApproval::Always: {
            auto node = spawn_approval_node_id(env, adapter);
            if (!node) return 1;
            return spawn_prompt(env, spawn_grant_tuple(owner, adapter, *node), false, "require_approval=always");
        }
    }
    return 1;
}

void spawn_owner_shutdown_grant(const ShellEnv& env, std::string_view id) {
    auto node = env.node_id ? env.node_id() : std::nullopt;
    if (!node || node->empty()) {
        (void)proto::emit_line(*env.err, fmt::format("CAN_SHUTDOWN_GRANT_WARN:{}: no node identity — grant not "
                                                     "authored; api owner-shutdown will refuse",
                                                     id));
        return;
    }
    auto saved = grants::grant_store_update_at(env.grants_path, [&](grants::GrantStore& store) {
        grants::grant_store_add(store, owner_shutdown_capability, id, *node, std::nullopt);
        return true;
    });
    if (!saved)
        (void)proto::emit_line(*env.err, fmt::format("CAN_SHUTDOWN_GRANT_WARN:{}: {}", id, saved.error()));
}

}  // namespace

int shell_spawn_run(const shell_action::Spawn& spawn, std::string_view owner, const ShellEnv& env) {
    const std::string& adapter = spawn.adapter;
    if (spawn.alias) {
        if (auto valid = proto::validate_endpoint_id(*spawn.alias); !valid) {
            (void)proto::emit_line(*env.err,
                                   fmt::format("INVALID_ALIAS:{}: {}", *spawn.alias, valid.error().text()));
            return 2;
        }
    }
    auto loaded = runtime::registry::registry_load_option(env.adapters, adapter);
    if (!loaded) {
        (void)proto::emit_line(
            *env.err, fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: not an active registered kind=\"shell\" adapter "
                                  "/ valid profile on this node ({}; vyn adapter list)",
                                  adapter, loaded.error().text()));
        return 1;
    }
    const auto& manifest = loaded->second;
    if (manifest.adapter.kind != runtime::manifest::AdapterKind::Shell || !manifest.shell) {
        (void)proto::emit_line(*env.err,
                               fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: not an active registered "
                                           "kind=\"shell\" adapter on this node (vyn adapter list)",
                                           adapter));
        return 1;
    }
    const auto& section = *manifest.shell;
    if (int code = spawn_gates(env, adapter, owner, section); code != 0) return code;

    std::optional<std::string_view> alias;
    if (spawn.alias) alias = *spawn.alias;
    auto created = store::shell_create(env.root, owner, adapter, alias);
    if (!created) {
        (void)proto::emit_line(*env.err, fmt::format("SHELL_SPAWN_FAIL: {}", created.error().text()));
        return 1;
    }
    const std::string& id = *created;

    auto launch = hubs::shell_adapter_load(env.adapters, adapter);
    std::expected<std::uint32_t, hubs::ShellSpawnError> launched;
    if (!launch) {
        launched = std::unexpected(hubs::ShellSpawnError{hubs::ShellSpawnError::Kind::Failed,
                                                         "the adapter's [shell] section no longer loads"});
    } else {
        hubs::ShellLaunchArgs args{env.root, std::string(owner), id, adapter, launch->adapter_dir,
                                   launch->section};
        launched = hubs::shell_spawn_routed(true, args, env.link.shell);
    }
    if (!launched) {
        if (launched.error().kind == hubs::ShellSpawnError::Kind::OutcomeUnknown) {
            (void)proto::emit_line(
                *env.err,
                fmt::format("SHELL_SPAWN_INDETERMINATE:{0}: the daemon accepted the launch and never reported "
                            "its outcome ({1}) — the binary MAY be running and MAY never have started. The "
                            "instance record is KEPT, NOT rolled back: run `vyn shell list` to see whether it "
                            "came online, `vyn shell relink {0}` to bring the binary up if it did not, or `vyn "
                            "shell teardown {0}` to drop the instance.",
                            id, launched.error().text));
            return 1;
        }
        (void)store::shell_remove(env.root, owner, id);
        (void)proto::emit_line(*env.err,
                               fmt::format("SHELL_SPAWN_FAIL:{}: launch: {} (rolled back)", id, launched.error().text));
        return 1;
    }
    if (section.can_shutdown) spawn_owner_shutdown_grant(env, id);
    (void)proto::emit_line(*env.err, fmt::format("SHELL_SPAWNED:{} owner={} pid={} status=offline (online at bind)",
                                                 id, owner, *launched));
    return 0;
}

void shell_action::define_spawn(Command& cmd) {
    cmd.arg(positional(&Spawn::adapter)
                .required()
                .help("The providing shell adapter (must be registered + active)"))
        .arg(option(&Spawn::alias)
                 .help("Optional owner-unique friendly label (interchangeable with the canonical "
                       "id for addressing; never obscures the adapter)"))
        .arg(owner(&Spawn::owner).help("Owning endpoint id (auto-detected from session if omitted)"))
        .about(
            "Mint a NEW shell instance of a registered `kind=\"shell\"` adapter: canonical id "
            "`<adapter>-<n>` (smallest free n; teardown frees slots), starting offline (the "
            "launch + bind "
            "handshake brings it online)");
}

}  // namespace vyn::cli
