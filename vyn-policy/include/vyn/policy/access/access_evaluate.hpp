// The evaluation of one request against the access policy, tier by tier:
// endpoint rules, node rules, endpoint modes, node modes, captured subnets, then
// open. Every inbound operation and every send is weighed here, so it reads the
// store it is given and nothing else, and never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/policy/access/access_records.hpp"

namespace vyn::policy::access {

struct AccessRequest {
    // Present when the sender's node is this node (with the sender's endpoint
    // id when there is one). Only its presence is weighed.
    struct LocalSender {
        std::optional<std::string> endpoint;
    };
    std::optional<LocalSender> local_sender;
    std::string endpoint;  // the endpoint of this node being reached
    std::string surface;
    std::string sender_node;
    std::vector<std::string> shared_subnets;  // subnets the sender's node shares with this node
    std::optional<std::string> sender_endpoint;
    bool sender_is_agent = true;
};

// Which step settled a request; the rule tiers carry the matching rule's subject.
struct AccessTier {
    enum class Kind {
        EndpointRule,
        NodeScopeRule,
        EndpointMode,
        NodeMode,
        CapturedSubnetMode,
        SurfaceDefaultOpen,
        ImplicitOpen,
    } kind = Kind::ImplicitOpen;
    std::optional<Subject> subject;  // EndpointRule and NodeScopeRule only
    bool operator==(const AccessTier&) const = default;
};

// "EndpointRule", ..., "ImplicitOpen": the names messages show.
std::string_view access_tier_name(AccessTier::Kind kind);

struct AccessDecision {
    AccessTier tier;
    bool allowed = true;
    bool operator==(const AccessDecision&) const = default;
};

AccessDecision access_evaluate(const AccessStore& store, const AccessRequest& request);

// The first EndpointAcl whose endpoint is exactly the id.
const EndpointAcl* access_find_endpoint_acl(const AccessStore& store, std::string_view endpoint);
// The endpoint's EndpointAcl, appended empty first when it has none.
EndpointAcl& access_endpoint_acl_mut(AccessStore& store, std::string_view endpoint);

// Whether the subject names the request's sender (exact comparisons).
bool subject_matches(const Subject& subject, const AccessRequest& request);
// The first rule that covers the surface, admits the sender's origin and names
// the sender, trying sender-endpoint subjects first, then node, then subnet.
// Deny does not outrank allow: the more specific rule wins.
const AccessRule* access_first_matching_rule(const std::vector<AccessRule>& rules,
                                             const AccessRequest& request, std::string_view surface);

}  // namespace vyn::policy::access
