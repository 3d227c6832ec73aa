#include "vyn/brain/registryhost/registry_refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/home_subnet.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/project_identity.hpp"
#include "vyn/store/project/project_index.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::brain::registryhost {

namespace {

namespace reg = net::registry;

constexpr std::size_t kRecentProjectsMax = 8;

// Lower-cased, "\" as "/", no trailing "/": how a working directory is held
// against the home.
std::string refresh_normalised_dir(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path)
        out += c == '\\' ? '/' : static_cast<char>(std::tolower(c));
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

reg::SubnetRegistry& refresh_registry_slot(Registries& registries, std::string_view subnet) {
    auto it = registries.find(subnet);
    if (it == registries.end()) it = registries.emplace(std::string(subnet), reg::SubnetRegistry{}).first;
    return it->second;
}

}  // namespace

reg::Status local_endpoint_status(bool online, std::optional<std::string_view> rest_word, bool unbound) {
    if (!online) return unbound ? reg::Status::Dormant : reg::Status::Suspended;
    if (rest_word == "dormant") return reg::Status::Dormant;
    if (rest_word == "suspended") return reg::Status::Suspended;
    return reg::Status::Active;
}

std::optional<std::string> controller_node_for(const store::InfoJson* record, std::string_view node) {
    if (!record) return std::nullopt;
    if (record->driven_by) return record->driven_by;
    if (record->controlled) return std::string(node);
    return std::nullopt;
}

std::vector<std::string> recent_projects_select(
    std::span<const store::SessionEntry> entries, const std::filesystem::path& home,
    const std::function<std::string(const std::filesystem::path&)>& project_id) {
    const std::string home_norm = refresh_normalised_dir(home.string());
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen_dirs;
    for (auto it = entries.rbegin(); it != entries.rend() && out.size() < kRecentProjectsMax; ++it) {
        if (!it->cwd) continue;
        const std::string& cwd = *it->cwd;
        if (!seen_dirs.insert(cwd).second) continue;
        if (!home_norm.empty()) {
            const std::string norm = refresh_normalised_dir(cwd);
            if (norm == home_norm || (norm.starts_with(home_norm) && norm.size() > home_norm.size() &&
                                      norm[home_norm.size()] == '/'))
                continue;
        }
        std::string id = project_id(cwd);
        if (id.empty()) continue;
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

std::function<std::string(const std::filesystem::path&)> project_ids_for_refresh(const std::filesystem::path& home) {
    auto index = store::project_index_read_at(store::project_index_path_in(home));
    auto known = std::make_shared<std::map<std::string, std::string, std::less<>>>();
    return [index = std::make_shared<const store::ProjectIndexRead>(std::move(index)),
            known](const std::filesystem::path& dir) {
        const std::string key = dir.string();
        if (auto it = known->find(key); it != known->end()) return it->second;
        std::string id;
        if (*index)
            if (auto entry = store::project_index_cwd_project(**index, dir); entry && !entry->id.empty())
                id = entry->id;
        if (id.empty()) id = store::project_id_for_dir(dir);
        known->emplace(key, id);
        return id;
    };
}

namespace {

std::vector<std::string> shell_adapters_of(const runtime::registry::RegistryEntries& entries) {
    namespace manifest = runtime::manifest;
    std::vector<std::string> out;
    for (const auto& [record, loaded] : entries)
        if (record.kind == manifest::AdapterKind::Shell && loaded.shell &&
            loaded.shell->broadcast == manifest::Broadcast::Subnet)
            out.push_back(record.name);
    return out;
}

// The endpoint's sessions log, kept while its file stands.
const std::vector<store::SessionEntry>& sessions_kept(RefreshKeep& keep, const std::filesystem::path& dir,
                                                      std::vector<store::SessionEntry>& scratch) {
    auto stamp = sys::file_stamp(store::sessions_log_path_in(dir));
    if (!stamp) {
        // A log that cannot be looked at cannot be read either: no sessions,
        // as sessions_log_read has it.
        keep.logs.erase(dir);
        scratch.clear();
        return scratch;
    }
    auto it = keep.logs.find(dir);
    if (it == keep.logs.end() || !(it->second.stamp == *stamp))
        it = keep.logs.insert_or_assign(dir, RefreshKeep::Log{*stamp, store::sessions_log_read(dir)}).first;
    return it->second.entries;
}

}  // namespace

std::vector<net::replicate::RegistryFeedRecord> registry_refresh_local(
    RegistryHost& host, const std::filesystem::path& endpoint_root, RefreshKeep* keep) {
    // A caller that keeps nothing reads everything once, by the same road.
    RefreshKeep fresh;
    if (!keep) keep = &fresh;
    const auto subnets = store::subnet_store_read(store::subnet_path_in(host.home));
    const auto visibility_path = store::visibility_path_in(host.home);
    auto visibility = store::visibility_load_at(visibility_path);
    const auto seeded = host.hooks.scan_endpoint_infos
                            ? host.hooks.scan_endpoint_infos(endpoint_root, subnets, visibility)
                            : store::adopt_homeless_endpoints(endpoint_root, subnets, visibility);
    if (!seeded.empty()) {
        // The command line changes the store too: only the seeded lists are written, under
        // its lock, into the store as it is on disk now, and only where it has none yet.
        const auto scanned = visibility;
        (void)store::visibility_update_at(visibility_path, [&](store::VisibilityStore& on_disk) {
            for (const auto& id : seeded)
                if (auto list = store::visibility_sync_list(scanned, id); list && !store::visibility_sync_list(on_disk, id))
                    store::visibility_set_sync_list(on_disk, id, *list);
            visibility = on_disk;
        });
    }
    const std::optional<std::string> blurb =
        host.hooks.resources_blurb ? host.hooks.resources_blurb() : std::nullopt;
    proto::StringSink quiet;
    const std::vector<std::string> shell_adapters =
        shell_adapters_of(keep->adapters.list(store::adapters_dir_in(host.home), quiet));

    // The rows are built before the host's locks are taken: reading the records
    // and the sessions' projects (which may run git) must not hold up merges.
    const bool engine_room_shown =
        host.hooks.engine_room_discoverable && host.hooks.engine_room_discoverable();
    std::vector<std::pair<std::string, reg::Instance>> local_rows;
    std::set<std::string, std::less<>> local_ids;
    const auto project_id = project_ids_for_refresh(host.home);
    const std::filesystem::path home_of_root =
        endpoint_root.has_parent_path() ? endpoint_root.parent_path() : endpoint_root;
    std::vector<store::SessionEntry> scratch;
    const auto ids = keep->records.ids_in(endpoint_root);
    for (const auto& id : ids) {
        if (!engine_room_shown && proto::is_engine_room_id(id)) continue;
        auto dir = store::endpoint_dir_in(endpoint_root, id);
        if (!dir) continue;
        local_ids.insert(id);
        const auto record = keep->records.record(*dir);
        const store::InfoJson* info = record ? &*record : nullptr;
        const bool online = keep->records.online(*dir);
        const bool unbound = info && keep->records.unbound(*dir);

        reg::Instance row;
        row.node = host.node;
        // A record that cannot be read says nothing of a rest state: such an
        // endpoint is advertised Suspended.
        row.status =
            info ? local_endpoint_status(
                       online,
                       info->rest_state ? std::optional<std::string_view>(*info->rest_state) : std::nullopt,
                       unbound)
                 : reg::Status::Suspended;
        row.resources = info && info->resources ? info->resources : blurb;
        row.last_active_ms = info ? info->last_active_ms : std::nullopt;
        row.shell_adapters = shell_adapters;
        row.node_label = host.node_label;
        row.machine_id = host.machine_id;
        if (info) row.endpoint_type = info->state;
        row.bound = online;
        row.controller_node = controller_node_for(info, host.node);
        row.harness_only = info && info->state == "live_agent" && info->controllable != true;
        row.adapter = info ? info->adapter : std::nullopt;
        row.recent_projects = recent_projects_select(sessions_kept(*keep, *dir, scratch), home_of_root, project_id);
        row.controlled = info && info->controlled;
        local_rows.emplace_back(id, std::move(row));
    }
    keep->records.end_pass();
    std::erase_if(keep->logs, [&](const auto& entry) { return !local_ids.contains(entry.first.filename().string()); });

    // A node that said goodbye, or that this node's daemon knows is offline,
    // holds no name while it is away: its rows stay, and the id is this
    // node's to advertise meanwhile (the daemon asks for a pass when it learns either).
    std::set<std::string, std::less<>> gone;
    for (const auto& marks : {store::departed_meta_read(store::registry_dir_in(host.home)),
                              store::offline_meta_read(store::registry_dir_in(host.home))})
        for (const auto& [node, ms] : marks)
            gone.insert(node);
    const auto held_by_gone = [&gone](std::string_view node) { return gone.contains(node); };

    std::vector<net::replicate::RegistryFeedRecord> out;
    std::vector<std::string> lines;
    {
        std::lock_guard registries_guard(host.registries_lock);
        std::lock_guard epoch_guard(host.epoch_lock);

        for (auto& [id, row] : local_rows) {
            for (const auto& subnet : subnets.subnets) {
                auto epoch = store::epoch_next(host.epoch);
                if (!epoch) continue;
                row.epoch = *epoch;
                auto& registry = refresh_registry_slot(host.registries, subnet.name);
                auto admitted = reg::registry_admit_instance(registry, visibility, subnet.name,
                                                             subnet.hide_new_endpoints, id, row, held_by_gone);
                if (!admitted) {
                    lines.push_back(
                        fmt::format("REGISTRY_COLLISION:{}:{}", subnet.name, admitted.error().text()));
                    continue;
                }
                if (*admitted == reg::ApplyOutcome::Skipped) continue;
                out.emplace_back(net::replicate::RegistryUpdate{subnet.name, id, row});
            }
        }

        for (const auto& subnet : subnets.subnets) {
            auto& registry = refresh_registry_slot(host.registries, subnet.name);
            std::vector<std::string> ghosts;
            for (const auto& [id, list] : registry.by_id) {
                if (local_ids.contains(id)) continue;
                if (std::any_of(list.begin(), list.end(), [&](const reg::Instance& row) {
                        return row.node == host.node && row.status != reg::Status::Offline;
                    }))
                    ghosts.push_back(id);
            }
            for (const auto& id : ghosts) {
                auto epoch = store::epoch_next(host.epoch);
                if (!epoch) continue;
                reg::Instance row;
                row.node = host.node;
                row.status = reg::Status::Offline;
                row.epoch = *epoch;
                row.node_label = host.node_label;
                row.machine_id = host.machine_id;
                row.bound = false;
                (void)reg::registry_apply_instance(registry, id, row);
                out.emplace_back(net::replicate::RegistryUpdate{subnet.name, id, std::move(row)});
                lines.push_back(
                    fmt::format("ROSTER_GHOST_HEAL:{}: erased perch advertised offline", subnet.name));
            }
        }

        if (host.node_label) {
            for (const auto& subnet : subnets.subnets) {
                auto epoch = store::epoch_next(host.epoch);
                if (!epoch) continue;
                (void)reg::registry_apply_node_label(refresh_registry_slot(host.registries, subnet.name),
                                                     host.node, *host.node_label, *epoch);
                out.emplace_back(
                    net::replicate::NodeLabelUpdate{subnet.name, host.node, *host.node_label, *epoch});
            }
        }
    }
    for (const auto& line : lines)
        host.say(line);
    registry_persist(host);
    return out;
}

}  // namespace vyn::brain::registryhost
