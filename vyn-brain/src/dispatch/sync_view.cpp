#include "vyn/brain/dispatch/sync_view.hpp"

#include <algorithm>

namespace vyn::brain::dispatch {

bool sync_entry_visible(const SyncView& view, std::string_view name, std::string_view origin) {
    auto shared_with_origin = [&](const store::SubnetRecord& subnet) {
        return store::roster_is_member(view.roster, subnet.name, origin);
    };
    if (name.starts_with("a-")) {
        const std::string_view endpoint = name.substr(2);
        return std::ranges::any_of(view.subnets, [&](const store::SubnetRecord& subnet) {
            return shared_with_origin(subnet) &&
                   store::visibility_syncs_into(view.visibility, endpoint, subnet.name, subnet.hide_new_endpoints);
        });
    }
    if (name.starts_with("p-")) return std::ranges::any_of(view.subnets, shared_with_origin);
    return false;
}

}  // namespace vyn::brain::dispatch
