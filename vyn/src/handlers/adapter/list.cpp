// `vyn adapter list`: every record, active or soft-deregistered, with its
// shipped and local profiles.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/cli/groups/adapter_view.hpp"
#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/registry/registry.hpp"

namespace vyn::cli {

int adapter_list(const AdapterEnv& env) {
    namespace reg = runtime::registry;
    const reg::RecordScan scan = reg::registry_scan_records(env.adapters);
    const std::vector<reg::AdapterRecord>& records = scan.records;
    // A record that cannot be read is an adapter the list cannot show: it is
    // named, and the list does not end as if it were whole.
    for (const std::string& line : scan.skipped)
        (void)proto::emit_line(*env.err, line);
    const int code = scan.skipped.empty() ? 0 : 1;
    if (env.json) {
        AdapterListJson view;
        for (const reg::AdapterRecord& record : records) {
            auto manifest = reg::registry_load_manifest(env.adapters, record);
            view.adapters.push_back(
                adapter_json(record, manifest ? std::optional(manifest->adapter.version) : std::nullopt));
        }
        const int printed = print_json_document(json_view_document(view), *env.out, *env.err);
        return printed != 0 ? printed : code;
    }
    std::string text;
    if (records.empty() && scan.skipped.empty()) text += "no adapters registered\n";
    for (const reg::AdapterRecord& record : records) {
        text += proto::escape_line(fmt::format(
            "{}: {} {} {} (from {})", record.name,
            record.kind == runtime::manifest::AdapterKind::Harness ? "Harness" : "Shell",
            record.mode == reg::RecordMode::Copy ? "Copy" : "Pointer", record.active ? "active" : "deregistered",
            record.source_dir));
        if (auto manifest = reg::registry_load_manifest(env.adapters, record)) {
            // The shipped overlays are kept in a sorted map.
            for (const auto& [profile, overlay] : manifest->profiles)
                text += proto::escape_line(fmt::format("  {}:{} (shipped)", record.name, profile));
        }
        for (const std::string& profile : reg::registry_list_local_profiles(env.adapters, record.name))
            text += proto::escape_line(fmt::format("  {}:{} (local)", record.name, profile));
    }
    (void)env.out->write_all(text);
    return code;
}

void adapter_action::define_list(Command& cmd) {
    cmd.about(
        "List registered adapters (active and soft-deregistered), each followed by "
        "its shipped + local profiles as composite options");
}

}  // namespace vyn::cli
