// `vyn shell list`: the owner's instances with their live status, and the
// shell adapters this node can instantiate. Names come from records other
// processes wrote, so control characters are replaced before they reach a
// terminal.
#include <fmt/format.h>

#include "vyn/cli/core/json_view.hpp"
#include "vyn/cli/groups/shell_view.hpp"
#include "vyn/cli/handlers/shell/definitions.hpp"
#include "vyn/cli/handlers/shell/shell.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace vyn::cli {

namespace {

struct ShellListingView {
    std::vector<daemon::lifecycle::ShellInstance> instances;
    // Every active shell adapter whose manifest has a [shell] section, with
    // its broadcast scope ("none" when it offers itself nowhere).
    std::vector<std::pair<std::string, runtime::manifest::Broadcast>> adapters;
};

ShellListingView shell_listing_build(const ShellEnv& env, std::string_view owner) {
    ShellListingView view;
    for (auto& entry : store::shell_list(env.root, owner))
        view.instances.push_back(daemon::lifecycle::shell_status_refresh(
            env.root, owner, daemon::lifecycle::ShellInstance{entry.name, entry.info}));
    for (const auto& adapter : runtime::registry::registry_list(env.adapters, *env.err)) {
        if (!daemon::lifecycle::adapter_is_shell_kind(adapter) || !adapter.second.shell) continue;
        view.adapters.emplace_back(adapter.first.name,
                                   adapter.second.shell->broadcast.value_or(runtime::manifest::Broadcast::None));
    }
    return view;
}

}  // namespace

int shell_list_run(std::string_view owner, const ShellEnv& env) {
    const auto view = shell_listing_build(env, owner);
    if (env.json) {
        ShellListJson json;
        json.owner = std::string(owner);
        for (const auto& [id, info] : view.instances)
            json.shells.push_back(ShellJson{id, info.alias, info.adapter_name, info.status});
        for (const auto& adapter : view.adapters) json.instantiable.push_back(adapter.first);
        return print_json_document(json_view_document(json), *env.out, *env.err);
    }
    std::string text;
    if (view.instances.empty())
        text += proto::escape_line(
            fmt::format("no shell instances for {}", daemon::lifecycle::listing_safe_text(owner)));
    for (const auto& instance : view.instances)
        text += proto::escape_line(daemon::lifecycle::shell_instance_line(instance));
    if (!view.adapters.empty()) {
        text += proto::escape_line("instantiable shell adapters (vyn shell spawn <adapter>):");
        for (const auto& [name, scope] : view.adapters)
            text += proto::escape_line(
                fmt::format("  {}", daemon::lifecycle::shell_offer_line(daemon::lifecycle::ShellOffer{name, scope})));
    }
    (void)env.out->write_all(text);
    return 0;
}

void shell_action::define_list(Command& cmd) {
    cmd.arg(owner(&List::owner)).about("List this owner's instances: canonical id, alias, adapter, status");
}

}  // namespace vyn::cli
