#include "vyn/runtime/exec/notif_render.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/exec/runtime.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::runtime {

TemplateVars notif_template_vars(const store::NotifRow& row) {
    return TemplateVars{{"notif_id", row.notif_id},
                        {"notif_from", row.from_id},
                        {"notif_subnet", row.subnet},
                        {"notif_body", row.body}};
}

std::expected<void, RuntimeError> notif_shell_render_one(const RoleRunner& runner, const store::NotifRow& row) {
    // The template is split into words before the variables go in, and no
    // shell runs it: a peer's text stays one argument.
    auto spawned = runner.spawn_role("notif", notif_template_vars(row));
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return {};
}

std::size_t notif_render_adapters(const std::filesystem::path& adapters_dir, const std::vector<std::string>& adapters,
                                  const store::NotifRow& row) {
    std::size_t ran = 0;
    if (adapters.empty()) return ran;
    proto::StringSink skipped;  // an adapter that does not load is simply not rendered to
    for (auto& [record, manifest] : registry::registry_list(adapters_dir, skipped)) {
        if (!record.active || !manifest.session.notif) continue;
        if (std::ranges::find(adapters, record.name) == adapters.end()) continue;
        const auto runtime = runtime_new_with_home(manifest, record.source_dir);
        if (auto rendered = notif_shell_render_one(runtime, row); rendered) {
            ++ran;
        } else {
            proto::emit_line(fmt::format("NOTIF_SHELL_RENDER_DROP:{}:{}: {}", row.notif_id, record.name,
                                         rendered.error().text()));
        }
    }
    return ran;
}

}  // namespace vyn::runtime
