// Changing the access policy in memory, and the posture queries that say what
// governs an endpoint on a surface. The command line's access verbs, knock
// approval and redemption, subnet joins and the engine-room verbs build an
// edit, apply it inside access_store_update and save. The checks keep an
// endpoint from widening access for a whole node or writing node-wide rules;
// nothing here fails: a refusal is an answer, and leaves the store unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/policy/access/access_records.hpp"

namespace vyn::policy::access {

struct AccessRuleEdit {
    AccessRule rule;
    std::optional<std::string> scope;  // the endpoint; none: the node-wide rules
    bool remove = false;               // remove rules with this rule's target instead of adding it
};

enum class AccessEditOutcome { Added, Replaced, Removed, Unchanged };

struct AccessEditVerdict {
    enum class Kind {
        AdmitNodeUnconfirmed,
        AdmitNodeRefused,
        NodeScopeReserved,
        Applied
    } kind = Kind::Applied;
    std::optional<Subject> subject;      // AdmitNodeUnconfirmed
    std::string surface;                 // AdmitNodeRefused
    AccessMode mode = AccessMode::Open;  // AdmitNodeRefused: the surface's effective mode
    AccessEditOutcome outcome = AccessEditOutcome::Unchanged;  // Applied
    static AccessEditVerdict applied(AccessEditOutcome outcome);
    static AccessEditVerdict node_scope_reserved();
    static AccessEditVerdict admit_node_unconfirmed(Subject subject);
    static AccessEditVerdict admit_node_refused(std::string surface, AccessMode mode);
    // The refusal as shown; empty for Applied.
    std::string text() const;
    bool operator==(const AccessEditVerdict&) const = default;
};

// Editing.
// Checks the edit against the writer's authority and applies it when it passes.
AccessEditVerdict access_rule_accept_notice(AccessStore& store, const AccessRuleEdit& edit,
                                            bool writer_has_engine_room, bool admit_node);
// Applies an edit without checks.
AccessEditOutcome access_rule_upsert(AccessStore& store, const AccessRuleEdit& edit);
// Same subject, same origin, same set of surfaces (exact names, order and repeats ignored).
bool rule_same_target(const AccessRule& a, const AccessRule& b);
// Whether the edit widens access for a whole node: a Node subject, origin not
// user, and an added allow or a removed deny.
bool rule_edit_admits_node(const AccessRuleEdit& edit);
void access_prune_empty_acls(AccessStore& store);
// Removes every rule of the endpoint's ACL whose subject is that node; true when one went.
bool access_remove_node_rules(AccessStore& store, std::string_view endpoint, std::string_view node);
// Removes every ACL of the endpoint; true when one went.
bool access_drop_entries(AccessStore& store, std::string_view endpoint);
// Closes the endpoint (blanket mode) when its modes are empty; true when it did.
bool access_close_if_unset(AccessStore& store, std::string_view endpoint);
void access_set_endpoint_blanket(EndpointAcl& acl, AccessMode mode);
std::optional<AccessMode> access_endpoint_surface_mode(const EndpointAcl& acl, std::string_view surface);
// Any entry for the surface, whatever its case, gives way to one under the caller's spelling.
void access_set_endpoint_surface_mode(EndpointAcl& acl, std::string_view surface, AccessMode mode);
bool access_clear_endpoint_surface_mode(EndpointAcl& acl, std::string_view surface);
void access_capture_subnet_mode(AccessStore& store, std::string_view subnet, AccessMode mode);
bool access_has_captured_subnet(const AccessStore& store, std::string_view subnet);

// Posture queries.
// The endpoint's modes, else the node's, else every captured subnet (a closed one
// wins), else open.
AccessMode access_effective_mode(const AccessStore& store, std::string_view endpoint,
                                 std::string_view surface);
bool access_endpoint_may_admit_node(const AccessStore& store, std::string_view endpoint,
                                    std::string_view surface);
// Some allow rule of the endpoint or of the node covers the surface.
bool access_allow_rule_covers(const AccessStore& store, std::string_view endpoint, std::string_view surface);
// The endpoint is locked on some surface: closed there, not on by default, and no allow rule covers it.
bool surface_table_any(const AccessStore& store, std::string_view endpoint);
// Every SenderEndpoint subject: endpoint rules in store order, then node rules; repeats kept.
std::vector<std::string> access_rule_sender_endpoints(const AccessStore& store);

}  // namespace vyn::policy::access
