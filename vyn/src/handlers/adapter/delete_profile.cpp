// `vyn adapter delete-profile <ADAPTER> <NAME>`: removes a local profile.
#include <fmt/format.h>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli {

int adapter_delete_profile(const AdapterEnv& env, const adapter_action::DeleteProfile& del) {
    auto deleted = runtime::registry::registry_delete_local_profile(env.adapters, del.adapter, del.name);
    if (!deleted) {
        (void)proto::emit_line(*env.err, fmt::format("ADAPTER_PROFILE_DELETE_FAIL:{}:{}: {}", del.adapter, del.name,
                                                     deleted.error().text()));
        return 1;
    }
    (void)proto::emit_line(*env.err, fmt::format("ADAPTER_PROFILE_DELETED:{}:{}", del.adapter, del.name));
    return 0;
}

void adapter_action::define_delete_profile(Command& cmd) {
    cmd.arg(positional(&DeleteProfile::adapter).required())
        .arg(positional(&DeleteProfile::name).required())
        .about(
            "Delete a **local** profile. Refuses a shipped profile name (adapter-owned, immutable) "
            "and errors if no local file exists");
}

}  // namespace vyn::cli
