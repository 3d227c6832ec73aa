#include "vyn/store/home_subnet.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyn/store/endpoint_dir.hpp"

namespace vyn::store {

std::string HomeError::text() const {
    if (kind == Kind::NotMember)
        return fmt::format("not a member of subnet '{}' — cannot home an endpoint there", requested);
    return fmt::format(
        "this node holds {} subnets ({}) — pass --subnet <name> (home is assigned at creation, no "
        "guessing)",
        subnets.size(), fmt::join(subnets, ", "));
}

std::expected<std::optional<std::string>, HomeError> resolve_home_subnet(
    const SubnetStore& subnets, std::optional<std::string_view> requested) {
    if (requested) {
        if (subnet_store_find(subnets, *requested)) return std::string(*requested);
        return std::unexpected(HomeError{HomeError::Kind::NotMember, std::string(*requested), {}});
    }
    if (subnets.subnets.empty()) return std::nullopt;
    if (subnets.subnets.size() == 1) return subnets.subnets.front().name;
    HomeError error{HomeError::Kind::MultiSubnet, {}, {}};
    for (const auto& record : subnets.subnets)
        error.subnets.push_back(record.name);
    return std::unexpected(std::move(error));
}

std::optional<std::string> parent_home_subnet(std::string_view id, const Path& endpoint_root) {
    const auto kind = nested_kind(id);
    if (!is_nested_kind(kind)) return std::nullopt;
    auto parent = nested_parent_id(id, kind);
    if (!parent) return std::nullopt;
    auto dir = endpoint_dir_in(endpoint_root, *parent);
    if (!dir) return std::nullopt;
    auto record = info_read(*dir);
    if (!record || !record->home_subnet || record->home_subnet->empty()) return std::nullopt;
    return record->home_subnet;
}

std::optional<std::string> requested_home_subnet(std::string_view id,
                                                 std::optional<std::string_view> explicit_name,
                                                 const Path& endpoint_root) {
    if (explicit_name) return std::string(*explicit_name);
    return parent_home_subnet(id, endpoint_root);
}

void seed_sync_subnets(VisibilityStore& visibility, std::string_view id, std::string_view subnet) {
    visibility.sync_subnets.try_emplace(std::string(id), std::vector<std::string>{std::string(subnet)});
}

std::expected<bool, HomeError> assign_home_on_register(InfoJson& record,
                                                       const std::optional<InfoJson>& previous,
                                                       const SubnetStore& subnets,
                                                       VisibilityStore& visibility,
                                                       std::optional<std::string_view> requested,
                                                       std::optional<std::string_view> adapter) {
    auto settle = [&](const std::string& name) {
        record.home_subnet = name;
        seed_sync_subnets(visibility, record.id, name);
    };
    if (previous) {
        record.home_subnet = previous->home_subnet;
        record.adapter = adapter ? std::optional<std::string>(std::string(*adapter)) : previous->adapter;
        record.resources = previous->resources;
        record.auto_suspend_after_ms = previous->auto_suspend_after_ms;
        if (record.home_subnet) return false;
        // A homeless endpoint that registers again is never refused.
        auto home = resolve_home_subnet(subnets, requested);
        if (!home || !*home) return false;
        settle(**home);
        return true;
    }
    record.adapter = adapter ? std::optional<std::string>(std::string(*adapter)) : std::nullopt;
    auto home = resolve_home_subnet(subnets, requested);
    if (!home) return std::unexpected(std::move(home.error()));
    if (!*home) return false;
    settle(**home);
    return true;
}

std::vector<std::string> adopt_homeless_endpoints(const Path& endpoint_root, const SubnetStore& subnets,
                                                  VisibilityStore& visibility) {
    std::vector<std::string> adopted;
    if (subnets.subnets.size() != 1) return adopted;
    const std::string& name = subnets.subnets.front().name;
    for (const auto& id : endpoint_ids_in(endpoint_root)) {
        auto dir = endpoint_dir_in(endpoint_root, id);
        if (!dir) continue;
        auto record = info_read(*dir);
        if (!record || record->home_subnet) continue;
        // Tested again under the lock: a home written meanwhile by another process stays.
        auto changed = info_set_home_subnet_if_absent(*dir, name);
        if (!changed || !*changed) continue;
        seed_sync_subnets(visibility, id, name);
        adopted.push_back(id);
    }
    return adopted;
}

}  // namespace vyn::store
