/*
 * Changes the rules, modes and captured subnet rows of an access store held in memory, and answers
 * questions about the posture that results. A rule edit made on a writer's behalf enters through
 * access_rule_accept_notice, which runs its checks first and calls access_rule_upsert only when
 * none refuses, so a refusal leaves the store as it was. Endpoint entries are created on demand
 * and pruned once they hold neither rules nor modes, which can invalidate references into the
 * endpoint list. Nothing here writes to disk; saving is left to the caller.
 */
#include "vyn/policy/access/access_edit.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/surfaces.hpp"

namespace vyn::policy::access {

// Leaves `kind` at its default. The refusals below set `kind` and fill just the fields that text()
// prints for them.
AccessEditVerdict AccessEditVerdict::applied(AccessEditOutcome outcome) {
    AccessEditVerdict v;
    v.outcome = outcome;
    return v;
}

AccessEditVerdict AccessEditVerdict::node_scope_reserved() {
    AccessEditVerdict v;
    v.kind = Kind::NodeScopeReserved;
    return v;
}

AccessEditVerdict AccessEditVerdict::admit_node_unconfirmed(Subject subject) {
    AccessEditVerdict v;
    v.kind = Kind::AdmitNodeUnconfirmed;
    v.subject = std::move(subject);
    return v;
}

AccessEditVerdict AccessEditVerdict::admit_node_refused(std::string surface, AccessMode mode) {
    AccessEditVerdict v;
    v.kind = Kind::AdmitNodeRefused;
    v.surface = std::move(surface);
    v.mode = mode;
    return v;
}

// An applied verdict has no message and gives an empty string. The subject is optional, so an
// unconfirmed verdict without one prints an empty name.
std::string AccessEditVerdict::text() const {
    switch (kind) {
        case Kind::AdmitNodeUnconfirmed:
            return fmt::format(
                "this grant admits every endpoint on {} — not just the one named. Re-run with "
                "--admit-node to confirm you mean that",
                subject ? subject->value : std::string());
        case Kind::AdmitNodeRefused:
            return fmt::format(
                "this node does not let an endpoint admit a whole node on {} (posture is {}); the "
                "engine room can do it — `vyn node access ...`",
                surface, store::access_mode_word(mode));
        case Kind::NodeScopeReserved:
            return "node-wide rules cover every endpoint on this machine and only the engine room may write "
                   "them — `vyn node access ...` from the engine room, or rule about your own endpoint with "
                   "`vyn endpoint access ...`";
        case Kind::Applied:
            break;
    }
    return {};
}

// The identity of a rule for replacing and removing: subject, origin and surfaces, but not the
// decision, so an allow finds the deny it should replace. Surfaces compare as sets, so {A, B}
// equals {B, A, A}. An empty list equals only another empty list, not one that spells out every
// surface.
bool rule_same_target(const AccessRule& a, const AccessRule& b) {
    if (a.subject != b.subject || a.origin != b.origin) return false;
    const std::set<std::string> sa(a.surfaces.begin(), a.surfaces.end());
    const std::set<std::string> sb(b.surfaces.begin(), b.surfaces.end());
    return sa == sb;
}

// Tells whether an edit widens access for a whole node: adding an allow does, and so does removing
// a deny, since either can let the node's endpoints in. Rules limited to the User origin do not
// count, nor do subjects of another kind, subnets included.
bool rule_edit_admits_node(const AccessRuleEdit& edit) {
    const AccessRule& rule = edit.rule;
    if (rule.subject.kind != Subject::Kind::Node || rule.origin == OriginQualifier::User) return false;
    return edit.remove ? rule.decision == RuleDecision::Deny : rule.decision == RuleDecision::Allow;
}

// The checks run from broad to narrow: node-wide scope, then confirmation, then the posture of the
// surfaces concerned. A writer with the engine room passes them all, and needs no `admit_node`.
AccessEditVerdict access_rule_accept_notice(AccessStore& store, const AccessRuleEdit& edit,
                                            bool writer_has_engine_room, bool admit_node) {
    if (!edit.scope && !writer_has_engine_room) return AccessEditVerdict::node_scope_reserved();
    if (rule_edit_admits_node(edit) && !writer_has_engine_room) {
        // The scope is known to be set from here on: without it, a writer lacking the engine room
        // was turned away above. The loop below relies on this when it dereferences `edit.scope`.
        if (!admit_node) return AccessEditVerdict::admit_node_unconfirmed(edit.rule.subject);
        std::vector<std::string> covered = edit.rule.surfaces;
        // An empty list means every surface, so the names are spelled out. Left empty, the loop
        // would check nothing and the widest grant would pass unexamined.
        if (covered.empty())
            for (std::string_view name : surface_names())
                covered.emplace_back(name);
        // One surface that may not be granted refuses the whole edit, and the first such surface
        // is the one named.
        for (const auto& surface : covered) {
            if (!access_endpoint_may_admit_node(store, *edit.scope, surface))
                return AccessEditVerdict::admit_node_refused(
                    surface, access_effective_mode(store, *edit.scope, surface));
        }
    }
    return AccessEditVerdict::applied(access_rule_upsert(store, edit));
}

// Applies the edit without any permission check. At most one stored rule is replaced, while a
// removal drops every rule with the same target.
AccessEditOutcome access_rule_upsert(AccessStore& store, const AccessRuleEdit& edit) {
    // For a scoped edit this creates the endpoint's entry when there is none, even for a removal;
    // the prune below then takes the empty entry away again.
    std::vector<AccessRule>& rules =
        edit.scope ? access_endpoint_acl_mut(store, *edit.scope).rules : store.node.rules;
    if (edit.remove) {
        const auto removed =
            std::erase_if(rules, [&](const AccessRule& rule) { return rule_same_target(rule, edit.rule); });
        // `rules` may dangle after the prune; it is not used again.
        if (edit.scope) access_prune_empty_acls(store);
        return removed > 0 ? AccessEditOutcome::Removed : AccessEditOutcome::Unchanged;
    }
    auto same = std::ranges::find_if(
        rules, [&](const AccessRule& rule) { return rule_same_target(rule, edit.rule); });
    if (same == rules.end()) {
        rules.push_back(edit.rule);
        return AccessEditOutcome::Added;
    }
    // Read before the assignment overwrites it. The edit's rule is stored either way, so Unchanged
    // speaks of the decision only: the surfaces may now stand in another order.
    const bool decision_changed = same->decision != edit.rule.decision;
    *same = edit.rule;
    return decision_changed ? AccessEditOutcome::Replaced : AccessEditOutcome::Unchanged;
}

// An entry with modes but no rules stays, because its modes still decide access. Erasing shifts
// the later entries, so pointers and references into `store.endpoints` must not be used
// afterwards.
void access_prune_empty_acls(AccessStore& store) {
    std::erase_if(store.endpoints,
                  [](const EndpointAcl& acl) { return acl.rules.empty() && acl.modes.empty(); });
}

// Drops allows and denies alike when they name the node, from this endpoint's own list only;
// node-wide rules about the same node stay in force.
bool access_remove_node_rules(AccessStore& store, std::string_view endpoint, std::string_view node) {
    auto it = std::ranges::find_if(store.endpoints,
                                   [&](const EndpointAcl& acl) { return acl.endpoint == endpoint; });
    if (it == store.endpoints.end()) return false;
    const bool removed = std::erase_if(it->rules, [&](const AccessRule& rule) {
                             return rule.subject.kind == Subject::Kind::Node && rule.subject.value == node;
                         }) > 0;
    if (removed) access_prune_empty_acls(store);
    return removed;
}

bool access_drop_entries(AccessStore& store, std::string_view endpoint) {
    return std::erase_if(store.endpoints, [&](const EndpointAcl& acl) { return acl.endpoint == endpoint; }) >
           0;
}

// Any mode already present, even for a single surface, counts as a choice and is kept. The early
// return leaves no empty entry behind, since an entry with modes must have existed before the
// call.
bool access_close_if_unset(AccessStore& store, std::string_view endpoint) {
    EndpointAcl& acl = access_endpoint_acl_mut(store, endpoint);
    if (!acl.modes.empty()) return false;
    set_all_mode(acl.modes, AccessMode::Closed);
    return true;
}

void access_set_endpoint_blanket(EndpointAcl& acl, AccessMode mode) {
    set_all_mode(acl.modes, mode);
}

std::optional<AccessMode> access_endpoint_surface_mode(const EndpointAcl& acl, std::string_view surface) {
    return surface_mode(acl.modes, surface);
}

void access_set_endpoint_surface_mode(EndpointAcl& acl, std::string_view surface, AccessMode mode) {
    set_surface_mode(acl.modes, surface, mode);
}

bool access_clear_endpoint_surface_mode(EndpointAcl& acl, std::string_view surface) {
    return clear_surface_mode(acl.modes, surface);
}

// Updates the subnet's existing row where there is one, so repeated captures do not pile up rows
// for the same subnet.
void access_capture_subnet_mode(AccessStore& store, std::string_view subnet, AccessMode mode) {
    for (auto& row : store.captured_subnets) {
        if (row.subnet == subnet) {
            set_all_mode(row.modes, mode);
            return;
        }
    }
    CapturedSubnetModes row;
    row.subnet = std::string(subnet);
    set_all_mode(row.modes, mode);
    store.captured_subnets.push_back(std::move(row));
}

bool access_has_captured_subnet(const AccessStore& store, std::string_view subnet) {
    return std::ranges::any_of(store.captured_subnets,
                               [&](const CapturedSubnetModes& row) { return row.subnet == subnet; });
}

// The posture without regard to rules: the endpoint's own mode, then the node's, then the captured
// subnets, and open when none speaks.
AccessMode access_effective_mode(const AccessStore& store, std::string_view endpoint,
                                 std::string_view surface) {
    if (const EndpointAcl* acl = access_find_endpoint_acl(store, endpoint))
        if (auto mode = modes_mode_for(acl->modes, surface)) return *mode;
    if (auto mode = modes_mode_for(store.node.modes, surface)) return *mode;
    // With no sender in view, every captured subnet counts.
    std::optional<AccessMode> captured;
    // Closed wins whatever the row order: Open then Closed gives Closed, and Closed then Open
    // stays Closed.
    for (const auto& row : store.captured_subnets)
        if (auto mode = modes_mode_for(row.modes, surface);
            mode && (*mode == AccessMode::Closed || !captured))
            captured = *mode;
    return captured.value_or(AccessMode::Open);
}

// An explicit store setting decides in both directions and hides the posture; only when it is
// unset must the surface be open for this endpoint.
bool access_endpoint_may_admit_node(const AccessStore& store, std::string_view endpoint,
                                    std::string_view surface) {
    if (store.endpoints_can_grant_nodes) return *store.endpoints_can_grant_nodes;
    return access_effective_mode(store, endpoint, surface) == AccessMode::Open;
}

// Asks only whether some allow exists, for whatever subject or origin. Denies are not weighed, so
// true does not mean that a given sender gets in.
bool access_allow_rule_covers(const AccessStore& store, std::string_view endpoint, std::string_view surface) {
    auto covers = [&](const std::vector<AccessRule>& rules) {
        return std::ranges::any_of(rules, [&](const AccessRule& rule) {
            return rule.decision == RuleDecision::Allow && rule_covers_surface(rule, surface);
        });
    };
    const EndpointAcl* acl = access_find_endpoint_acl(store, endpoint);
    return (acl && covers(acl->rules)) || covers(store.node.rules);
}

// True when at least one surface that is not on by default is closed to this endpoint with no
// allow rule to open it for anyone.
bool surface_table_any(const AccessStore& store, std::string_view endpoint) {
    return std::ranges::any_of(surface_table(), [&](const SurfaceInfo& row) {
        return !row.on_by_default && access_effective_mode(store, endpoint, row.name) == AccessMode::Closed &&
               !access_allow_rule_covers(store, endpoint, row.name);
    });
}

// Lists endpoint scopes first, then the node's rules, from allows and denies alike. An id named by
// several rules appears several times.
std::vector<std::string> access_rule_sender_endpoints(const AccessStore& store) {
    std::vector<std::string> ids;
    auto collect = [&](const std::vector<AccessRule>& rules) {
        for (const auto& rule : rules)
            if (rule.subject.kind == Subject::Kind::SenderEndpoint) ids.push_back(rule.subject.value);
    };
    for (const auto& acl : store.endpoints)
        collect(acl.rules);
    collect(store.node.rules);
    return ids;
}

}  // namespace vyn::policy::access
