// Which endpoints of this node are seen in which subnet: "visibility.json" in the
// identity directory (hidden-by-default flags, per-subnet overrides, sync lists),
// the hidden and sync tests, and the command line's resolver that also weighs each
// subnet's hide-new-endpoints setting and which endpoints are this node's.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/home.hpp"

namespace vyn::store {

struct VisibilityStore {
    std::map<std::string, bool> default_hide;
    std::map<std::string, std::map<std::string, bool>> overrides;  // endpoint → subnet → hidden
    std::map<std::string, std::vector<std::string>> sync_subnets;
    bool operator==(const VisibilityStore&) const = default;
};

// The node's store; a missing or corrupt file reads as an empty store.
VisibilityStore visibility_load();
VisibilityStore visibility_load_at(const Path& file);
// Pretty JSON through the atomic write, under the store's lock; the error's text
// on failure. A file that is there but cannot be read or parsed is refused, not
// replaced: the save would drop settings that were never loaded.
std::expected<void, std::string> visibility_save(const VisibilityStore& store);
std::expected<void, std::string> visibility_save_at(const VisibilityStore& store, const Path& file);
// Load, change and save while the lock file beside the store is held, so two
// processes changing it at once keep both changes.
std::expected<void, std::string> visibility_update(const std::function<void(VisibilityStore&)>& change);
std::expected<void, std::string> visibility_update_at(const Path& file,
                                                      const std::function<void(VisibilityStore&)>& change);

bool visibility_default_hide(const VisibilityStore& store, std::string_view endpoint);
std::optional<bool> visibility_override(const VisibilityStore& store, std::string_view endpoint,
                                        std::string_view subnet);
std::optional<std::vector<std::string>> visibility_sync_list(const VisibilityStore& store,
                                                             std::string_view endpoint);
void visibility_set_sync_list(VisibilityStore& store, std::string_view endpoint,
                              std::vector<std::string> subnets);
// True when the store held anything about the endpoint.
bool visibility_forget_endpoint(VisibilityStore& store, std::string_view endpoint);
// Override for (endpoint, subnet), else the is-new flag, else the endpoint's default.
bool visibility_is_hidden(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet,
                          bool is_new);
// Visible in the subnet and the subnet is in the endpoint's sync list.
bool visibility_syncs_into(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet,
                           bool is_new);

// The command line's resolver, built once per command.
struct VisibilityView {
    std::optional<std::set<std::string>> local_ids;  // none: the endpoint root could not be listed
    VisibilityStore store;
    std::map<std::string, bool> hide_new;  // subnet → hide_new_endpoints
};

VisibilityView visibility_view_load();
VisibilityView visibility_view_load_in(const Path& home);
// The same with the local ids already known from a walk of the endpoint root.
VisibilityView visibility_view_load_in(const Path& home, std::optional<std::set<std::string>> local_ids);
bool visibility_view_hides(const VisibilityView& view, std::string_view subnet, std::string_view endpoint);

}  // namespace vyn::store

template <>
struct vyn::proto::Codec<vyn::store::VisibilityStore> {
    using R = vyn::store::VisibilityStore;
    static constexpr auto fields = std::tuple{
        field("default_hide", &R::default_hide, always, default_empty),
        field("overrides", &R::overrides, always, default_empty),
        field("sync_subnets", &R::sync_subnets, always, default_empty),
    };
};
