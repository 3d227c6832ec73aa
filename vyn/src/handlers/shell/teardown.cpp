// `vyn shell teardown`: close the instance's program, then remove its record,
// freeing its mint number and alias. A close that goes wrong never blocks the
// removal; the exit code comes from the removal alone.
#include <fmt/format.h>

#include "vyn/cli/handlers/shell/definitions.hpp"
#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/hubs/shellhost/shell_host.hpp"
#include "vyn/hubs/shellhost/waker.hpp"
#include "vyn/policy/grants/grant_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::cli {

namespace {

// Silent: a node without a key, an unusable store or a failed save changes
// nothing of the teardown.
void teardown_revoke_owner_shutdown(const ShellEnv& env, std::string_view id) {
    auto node = env.node_id ? env.node_id() : std::nullopt;
    if (!node || node->empty()) return;
    (void)policy::grants::grant_store_update_at(env.grants_path, [&](policy::grants::GrantStore& store) {
        return policy::grants::grant_store_revoke(store, "owner-shutdown", id, *node, std::nullopt);
    });
}

}  // namespace

int shell_teardown_run(std::string_view reference, std::string_view owner, const ShellEnv& env) {
    if (auto found = store::shell_find(env.root, owner, reference)) {
        const std::string id = found->name;
        std::optional<runtime::manifest::Shell> section;
        if (auto adapter = hubs::shell_adapter_load(env.adapters, found->info.adapter_name))
            section = std::move(adapter->section);
        auto closed = hubs::shell_close(env.root, owner, id, section, env.link.shell);
        if (closed && !*closed) {
            teardown_revoke_owner_shutdown(env, id);
            (void)proto::emit_line(*env.err,
                                   fmt::format("SHELL_TORNDOWN:{} (ephemeral close — slot + alias freed)", id));
            return 0;
        }
        if (!closed) {
            (void)proto::emit_line(*env.err,
                                   fmt::format("SHELL_CLOSE_WARN:{}: {} (force teardown proceeds)", id, closed.error()));
            if (auto dir = store::shell_entry_path(env.root, owner, id)) hubs::shell_kill(*dir, env.link.shell);
        }
    }
    auto removed = store::shell_remove(env.root, owner, reference);
    if (!removed) {
        (void)proto::emit_line(*env.err, fmt::format("SHELL_TEARDOWN_FAIL: {}", removed.error().text()));
        return 1;
    }
    teardown_revoke_owner_shutdown(env, *removed);
    (void)proto::emit_line(*env.err, fmt::format("SHELL_TORNDOWN:{} (slot + alias freed)", *removed));
    return 0;
}

void shell_action::define_teardown(Command& cmd) {
    cmd.arg(shell_ref(&Teardown::shell_ref, "Canonical id or alias"))
        .arg(owner(&Teardown::owner))
        .about("Destroy an instance (perch removed; mint slot + alias freed)");
}

}  // namespace vyn::cli
