// `vyn adapter remove <NAME> [--force]`: soft deregistration. The record stays
// (inactive) with its profiles and directory; live instances keep running.
// The uninstall template runs only when forced, since nothing yet tells when
// the adapter's instances have gone quiet.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/runtime/resolve/resolve.hpp"

namespace vyn::cli {

int adapter_remove(const AdapterEnv& env, const adapter_action::Remove& remove) {
    auto uninstall = runtime::registry::registry_deregister(env.adapters, remove.name);
    if (!uninstall) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_REMOVE_FAIL: {}", uninstall.error().text()));
        return 1;
    }
    (void)proto::emit_line(*env.err,
                           fmt::format("ADAPTER_REMOVE:{} (soft-deregistered; live instances unaffected)", remove.name));
    reconcile_serving_registry(env);
    if (env.withdraw_services) env.withdraw_services(remove.name);
    auto pruned = runtime::resolve::active_profiles_prune_adapter(env.adapters, remove.name);
    if (pruned && !pruned->empty())
        (void)proto::emit_line(*env.err,
                               fmt::format("ACTIVE_PROFILE_PRUNED:{} ({})", remove.name, fmt::join(*pruned, ", ")));
    if (!*uninstall) return 0;
    if (remove.force) return run_lifecycle_template(env, "UNINSTALL", **uninstall);
    (void)proto::emit_line(*env.err,
                           fmt::format("ADAPTER_UNINSTALL_DEFERRED: manifest declares an uninstall template; run "
                                       "`vyn adapter remove {} --force` to conduct it",
                                       remove.name));
    return 0;
}

void adapter_action::define_remove(Command& cmd) {
    cmd.arg(positional(&Remove::name).required())
        .arg(flag(&Remove::force)
                 .help("Conduct the manifest `uninstall` template now, without waiting for quiesce"))
        .about(
            "Soft-deregister: hidden from new-creation/discovery; existing and live instances keep "
            "running. The manifest's optional `uninstall` template is conducted only with --force "
            "until "
            "quiesce detection lands");
}

}  // namespace vyn::cli
