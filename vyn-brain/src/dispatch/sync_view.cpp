/*
 * Decides which sync entries a node may see. sync_visibility_view loads the subnets, roster and
 * visibility once, and sync_entry_visible judges entries against that snapshot, so later changes
 * to the files need a new view.
 */
#include "vyn/brain/dispatch/sync_view.hpp"

#include <algorithm>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/home.hpp"

namespace vyn::brain::dispatch {

SyncView sync_visibility_view(const std::filesystem::path& home) {
    SyncView view;
    view.subnets = store::subnet_store_read(store::subnet_path_in(home)).subnets;
    view.roster = store::roster_store_load_at(store::roster_path_in(home));
    view.visibility = store::visibility_load_at(store::visibility_path_in(home));
    return view;
}

bool sync_entry_visible(const SyncView& view, std::string_view name, std::string_view origin) {
    auto shared_with_origin = [&](const store::SubnetRecord& subnet) {
        return store::roster_is_member(view.roster, subnet.name, origin);
    };
    const bool agent = name.starts_with("a-");
    if (!agent && !name.starts_with("p-")) return false;
    if (!proto::validate_endpoint_id(name.substr(2))) return false;
    if (agent) {
        const std::string_view endpoint = name.substr(2);
        // One and the same subnet must have the origin as a member and take the endpoint; two
        // subnets meeting one condition each do not count. A `p-` entry needs only the membership.
        return std::ranges::any_of(view.subnets, [&](const store::SubnetRecord& subnet) {
            return shared_with_origin(subnet) &&
                   store::visibility_syncs_into(view.visibility, endpoint, subnet.name, subnet.hide_new_endpoints);
        });
    }
    return std::ranges::any_of(view.subnets, shared_with_origin);
}

}  // namespace vyn::brain::dispatch
