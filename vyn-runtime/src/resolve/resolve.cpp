// Resolution of the adapter a harness session belongs to.
#include "vyn/runtime/resolve/resolve.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::runtime::resolve {

namespace {

bool hosts(const manifest::Manifest& m, std::string_view key) {
    return std::ranges::any_of(m.adapter.host_binaries,
                               [&](const std::string& b) { return normalize_host_binary(b) == key; });
}

}  // namespace

std::string HostResolveError::text() const {
    if (kind == Kind::ParentUnresolved)
        return fmt::format(
            "could not resolve the harness binary for parent pid {}; pass the adapter group-level: vyn api "
            "--adapter <name[:profile]> <cmd> ...",
            pid);
    return fmt::format(
        "no registered adapter hosts '{}'; register one (and `vyn adapter use <adapter>`) or pass the "
        "adapter "
        "group-level: vyn api --adapter <name[:profile]> <cmd> ...",
        exe);
}

bool active_pointer_resolves(const Path& adapters, std::string_view option, std::string_view key) {
    auto loaded = registry::registry_load_option(adapters, option);
    return loaded && loaded->first.kind == manifest::AdapterKind::Harness && hosts(loaded->second, key);
}

std::expected<std::string, HostResolveError> resolve_host_adapter(const Path& adapters, std::string_view exe,
                                                                  proto::Sink& warnings) {
    const std::string key = normalize_host_binary(exe);
    std::vector<const registry::AdapterRecord*> candidates;
    const auto listed = registry::registry_list(adapters, warnings);
    for (const auto& [record, m] : listed)
        if (record.kind == manifest::AdapterKind::Harness && hosts(m, key)) candidates.push_back(&record);
    if (candidates.empty())
        return std::unexpected(HostResolveError{HostResolveError::Kind::NoHost, 0, std::string(exe)});
    const ActiveProfiles pointers = active_profiles_load(adapters);
    if (auto it = pointers.find(key); it != pointers.end()) {
        if (active_pointer_resolves(adapters, it->second, key)) return it->second;
        (void)proto::emit_line(warnings,
                               fmt::format("ACTIVE_PROFILE_STALE: pointer '{} = {}' no longer resolves; "
                                           "falling back to the freshest registered adapter",
                                           key, it->second));
    }
    const auto* freshest = *std::ranges::min_element(candidates, [](const auto* a, const auto* b) {
        if (a->registered_at_ms != b->registered_at_ms) return a->registered_at_ms > b->registered_at_ms;
        return a->name < b->name;
    });
    return freshest->name;
}

std::expected<std::string, HostResolveError> resolve_host_adapter(const Path& adapters,
                                                                  std::string_view exe) {
    return resolve_host_adapter(adapters, exe, registry::stderr_warnings());
}

std::expected<std::string, HostResolveError> resolve_parent_adapter(const Path& adapters, std::uint32_t pid,
                                                                    proto::Sink& warnings) {
    std::optional<std::string> exe;
    if (pid != 0) exe = sys::process_exe_name(pid);
    if (!exe) return std::unexpected(HostResolveError{HostResolveError::Kind::ParentUnresolved, pid, {}});
    return resolve_host_adapter(adapters, *exe, warnings);
}

std::expected<std::string, HostResolveError> resolve_parent_adapter(const Path& adapters, std::uint32_t pid) {
    return resolve_parent_adapter(adapters, pid, registry::stderr_warnings());
}

}  // namespace vyn::runtime::resolve
