/*
 * Decides whether a request may reach an endpoint on a surface, and reports which tier settled it.
 * access_evaluate asks the tiers in a fixed order and stops at the first that answers: endpoint
 * rules, node rules, the exemption for local senders, endpoint mode, node mode, captured subnets,
 * and finally open. Evaluation only reads the store; access_endpoint_acl_mut is the one function
 * here that can change it.
 */
#include "vyn/policy/access/access_evaluate.hpp"

#include <algorithm>

#include "vyn/policy/access/surfaces.hpp"

namespace vyn::policy::access {

namespace {

AccessDecision by_mode(AccessTier::Kind kind, AccessMode mode) {
    return AccessDecision{AccessTier{kind, std::nullopt}, mode == AccessMode::Open};
}

AccessDecision by_rule(AccessTier::Kind kind, const AccessRule& rule) {
    return AccessDecision{AccessTier{kind, rule.subject}, rule.decision == RuleDecision::Allow};
}

// A blanket mode that a surface on by default passed over: the reason an open
// verdict is SurfaceDefaultOpen rather than ImplicitOpen.
bool blanket_passed_over(const Modes& modes, std::string_view surface) {
    return modes.all && surface_on_by_default(surface) && !surface_mode(modes, surface);
}

bool shares(const AccessRequest& request, std::string_view subnet) {
    return std::ranges::find(request.shared_subnets, subnet) != request.shared_subnets.end();
}

}  // namespace

// ImplicitOpen leaves the switch and shares the final return, which also catches a value outside
// the enum.
std::string_view access_tier_name(AccessTier::Kind kind) {
    switch (kind) {
        case AccessTier::Kind::EndpointRule:
            return "EndpointRule";
        case AccessTier::Kind::NodeScopeRule:
            return "NodeScopeRule";
        case AccessTier::Kind::EndpointMode:
            return "EndpointMode";
        case AccessTier::Kind::NodeMode:
            return "NodeMode";
        case AccessTier::Kind::CapturedSubnetMode:
            return "CapturedSubnetMode";
        case AccessTier::Kind::SurfaceDefaultOpen:
            return "SurfaceDefaultOpen";
        case AccessTier::Kind::ImplicitOpen:
            break;
    }
    return "ImplicitOpen";
}

const EndpointAcl* access_find_endpoint_acl(const AccessStore& store, std::string_view endpoint) {
    for (const auto& acl : store.endpoints)
        if (acl.endpoint == endpoint) return &acl;
    return nullptr;
}

// Finds or creates, so a mere lookup through it can leave an empty entry; read-only callers use
// access_find_endpoint_acl. The reference lasts only until the endpoint list next grows or
// shrinks.
EndpointAcl& access_endpoint_acl_mut(AccessStore& store, std::string_view endpoint) {
    for (auto& acl : store.endpoints)
        if (acl.endpoint == endpoint) return acl;
    store.endpoints.emplace_back().endpoint = std::string(endpoint);
    return store.endpoints.back();
}

// A request that carries no sender endpoint matches no SenderEndpoint subject, though its node or
// subnets may still match.
bool subject_matches(const Subject& subject, const AccessRequest& request) {
    switch (subject.kind) {
        case Subject::Kind::SenderEndpoint:
            return request.sender_endpoint && *request.sender_endpoint == subject.value;
        case Subject::Kind::Node:
            return request.sender_node == subject.value;
        case Subject::Kind::SubnetWildcard:
            return shares(request, subject.value);
    }
    return false;
}

// Precision of the subject outranks list position: with a deny for node N ahead of an allow for
// endpoint E, a request from E on N gets the allow. Within one kind the earliest matching rule
// wins. The result points into `rules`.
const AccessRule* access_first_matching_rule(const std::vector<AccessRule>& rules,
                                             const AccessRequest& request, std::string_view surface) {
    for (auto pass : {Subject::Kind::SenderEndpoint, Subject::Kind::Node, Subject::Kind::SubnetWildcard}) {
        for (const auto& rule : rules) {
            if (rule.subject.kind != pass) continue;
            if (!rule_covers_surface(rule, surface)) continue;
            // A rule meant for the other origin is skipped rather than read as a refusal, so a
            // later rule can still match.
            if (!origin_admits(rule.origin, request.sender_is_agent)) continue;
            if (subject_matches(rule.subject, request)) return &rule;
        }
    }
    return nullptr;
}

AccessDecision access_evaluate(const AccessStore& store, const AccessRequest& request) {
    const std::string_view surface = request.surface;
    const EndpointAcl* acl = access_find_endpoint_acl(store, request.endpoint);

    // The endpoint's rules are exhausted before the node's are looked at, so even a subnet rule on
    // the endpoint beats a node-wide rule that names the sender.
    if (acl)
        if (const AccessRule* rule = access_first_matching_rule(acl->rules, request, surface))
            return by_rule(AccessTier::Kind::EndpointRule, *rule);
    if (const AccessRule* rule = access_first_matching_rule(store.node.rules, request, surface))
        return by_rule(AccessTier::Kind::NodeScopeRule, *rule);

    // A sender on this node is refused by a rule only, never by a posture.
    if (request.local_sender)
        return AccessDecision{AccessTier{AccessTier::Kind::ImplicitOpen, std::nullopt}, true};

    // Affects only the tier reported at the end, never the verdict. If an endpoint blanket skips a
    // surface on by default and no later tier has a mode for it, the answer is SurfaceDefaultOpen
    // instead of ImplicitOpen.
    bool passed_over = false;
    if (acl) {
        if (auto mode = modes_mode_for(acl->modes, surface))
            return by_mode(AccessTier::Kind::EndpointMode, *mode);
        passed_over = passed_over || blanket_passed_over(acl->modes, surface);
    }
    if (auto mode = modes_mode_for(store.node.modes, surface))
        return by_mode(AccessTier::Kind::NodeMode, *mode);
    passed_over = passed_over || blanket_passed_over(store.node.modes, surface);

    std::optional<AccessMode> captured;
    // Only subnets shared with the sender count here, unlike in access_effective_mode. The loop
    // does not stop at an open row, because a closed one further on must override it.
    for (const auto& row : store.captured_subnets) {
        if (!shares(request, row.subnet)) continue;
        if (auto mode = modes_mode_for(row.modes, surface)) {
            if (*mode == AccessMode::Closed || !captured) captured = *mode;
        } else {
            passed_over = passed_over || blanket_passed_over(row.modes, surface);
        }
    }
    if (captured) return by_mode(AccessTier::Kind::CapturedSubnetMode, *captured);

    return AccessDecision{
        AccessTier{passed_over ? AccessTier::Kind::SurfaceDefaultOpen : AccessTier::Kind::ImplicitOpen,
                   std::nullopt},
        true};
}

}  // namespace vyn::policy::access
