/*
 * Builds the callback sets through which notification code reaches the registry files and the
 * adapters. One builder binds them to a home given by the caller, the other looks the home up
 * again whenever a callback runs. Loaded registries are first reduced to a view that keeps each
 * instance's node, offline flag and last active time. The answer path hands the default hooks to
 * the verdict function and wraps the word it returns in a wire reply.
 */
#include "vyn/net/notif/notif_hooks.hpp"

#include "vyn/msg/notif/knock_notice.hpp"
#include "vyn/net/answermsg/answermsg.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/runtime/exec/notif_render.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"

namespace vyn::net::notif {

msg::NotifRegistryMap notif_registry_view(const std::map<std::string, registry::SubnetRegistry>& registries) {
    msg::NotifRegistryMap view;
    for (const auto& [subnet, reg] : registries) {
        // Indexing creates the entry, so a subnet whose registry holds no ids still appears in the
        // view with an empty map.
        auto& ids = view[subnet];
        for (const auto& [id, instances] : reg.by_id) {
            auto& out = ids[id];
            for (const auto& instance : instances)
                out.push_back({instance.node, instance.status == registry::Status::Offline, instance.last_active_ms});
        }
    }
    return view;
}

msg::NotifHooks notif_hooks_in(const std::filesystem::path& home) {
    msg::NotifHooks hooks;
    // The directory is fixed when the hooks are built; the files in it are read again on each
    // call.
    hooks.load_registries = [dir = store::registry_dir_path_in(home)] {
        return notif_registry_view(registry::registry_files_load(dir));
    };
    hooks.render_adapters = [adapters = store::adapters_dir_in(home)](const std::vector<std::string>& names,
                                                                      const store::NotifRow& row) {
        return runtime::notif_render_adapters(adapters, names, row);
    };
    return hooks;
}

msg::NotifHooks notif_hooks_default() {
    msg::NotifHooks hooks;
    // The home is looked up at each call, as the store's own default paths are.
    hooks.load_registries = [] {
        auto dir = store::registry_dir_path();
        // Without a registry directory the callback reports no registries, not an error.
        return dir ? notif_registry_view(registry::registry_files_load(*dir)) : msg::NotifRegistryMap{};
    };
    hooks.render_adapters = [](const std::vector<std::string>& names, const store::NotifRow& row) -> std::size_t {
        auto adapters = store::adapters_dir();
        return adapters ? runtime::notif_render_adapters(*adapters, names, row) : 0;
    };
    return hooks;
}

std::optional<wire::AnswerReply> knock_answer_apply(const wire::AnswerRecord& record,
                                                    std::string_view answering_node) {
    auto word = msg::knock_answer_verdict(record.id, record.answerer, record.outcome, answering_node,
                                          notif_hooks_default());
    // No verdict means no reply: the caller gets nullopt.
    if (!word) return std::nullopt;
    return wire::AnswerReply{std::move(*word)};
}

}  // namespace vyn::net::notif
