// The home subnet of an endpoint, its anchor among the node's subnets: chosen once
// when the endpoint is created or first registers, inherited by nested endpoints
// from their parent, never moved by a later registration, and given to homeless
// endpoints when the node holds exactly one subnet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::store {

struct HomeError {
    enum class Kind { NotMember, MultiSubnet } kind;
    std::string requested;             // NotMember
    std::vector<std::string> subnets;  // MultiSubnet: every subnet of the node, in store order
    std::string text() const;
    bool operator==(const HomeError&) const = default;
};

// The requested subnet when the node holds it; else, with nothing requested, the
// only subnet or none at all.
std::expected<std::optional<std::string>, HomeError> resolve_home_subnet(
    const SubnetStore& subnets, std::optional<std::string_view> requested);
// The explicit name, else the parent's home for a nested id.
std::optional<std::string> requested_home_subnet(std::string_view id,
                                                 std::optional<std::string_view> explicit_name,
                                                 const Path& endpoint_root);
// The home of a nested id's parent, when its record reads and names one.
std::optional<std::string> parent_home_subnet(std::string_view id, const Path& endpoint_root);
// Starts the endpoint's sync list with the subnet when it has no list yet.
void seed_sync_subnets(VisibilityStore& visibility, std::string_view id, std::string_view subnet);
// Settles the new record's home (and what it carries over from the previous one).
// True when a home was assigned and `visibility` seeded: the caller saves it then.
std::expected<bool, HomeError> assign_home_on_register(InfoJson& record,
                                                       const std::optional<InfoJson>& previous,
                                                       const SubnetStore& subnets,
                                                       VisibilityStore& visibility,
                                                       std::optional<std::string_view> requested,
                                                       std::optional<std::string_view> adapter);
// On a node of exactly one subnet, homes every top-level endpoint that has none;
// the ids homed, in listing order. The caller saves `visibility` when any was.
std::vector<std::string> adopt_homeless_endpoints(const Path& endpoint_root, const SubnetStore& subnets,
                                                  VisibilityStore& visibility);

}  // namespace vyn::store
