// The one road by which the command line adds, replaces or removes a single
// access rule: `vyn endpoint access allow|deny|remove` (flag forms) and
// `vyn node access allow|deny|remove`. Besides writing, it explains what it
// did: the rule in words, the command that undoes it, an allow that changes no
// verdict, and the two conjunctions a rule alone cannot satisfy (FORK needs
// DISCOVER; the engine room also needs its own advertisement whitelist).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/policy/access/access_records.hpp"

namespace vyn::cli {

// Who runs an access verb. The store tells only Agent from the other two.
enum class CallerClass : std::uint8_t { Agent = 0, Person = 1, EngineRoomSeat = 2 };

// Person when the calling session resolves to no agent endpoint, else Agent.
CallerClass endpoint_verb_caller_class();

// One call of the writer, with every text as typed.
struct AccessRuleRequest {
    std::optional<std::string> scope;  // the endpoint whose chain the rule joins; none: the node's own list
    CallerClass caller = CallerClass::Agent;
    bool remove = false;
    bool deny = false;
    std::optional<std::string> surfaces;
    std::optional<std::string> subject_endpoint;
    std::optional<std::string> subject_node;  // a 64-hex key, `self` or a node name; resolved by the writer
    std::optional<std::string> any_of;
    std::optional<std::string> origin;
    bool admit_node = false;
    bool node_verb = false;  // the node-tier verbs; clear for the endpoint verbs
};

// Prints its lines (results on standard output, errors on standard error) and
// returns 0 or 1. Nothing is written on any failure; a write is one locked
// load, change and save of access.json.
int write_access_rule(const AccessRuleRequest& request);

// The rule the flags describe, or the one-line refusal. `subject_node` is
// already resolved. Surface names are not checked against the table here.
std::expected<policy::access::AccessRule, std::string> build_access_rule(
    bool deny, const std::optional<std::string>& surfaces, const std::optional<std::string>& subject_endpoint,
    const std::optional<std::string>& subject_node, const std::optional<std::string>& any_of,
    const std::optional<std::string>& origin);

// The first listed surface that is not a row of the surface table (ASCII case
// ignored); an empty list names none.
std::optional<std::string> unknown_surface(const policy::access::AccessRule& rule);
// "ACCESS_NO_SUCH_SURFACE: {name} is not a control surface. Known surfaces: MSG, ... (or ALL)"
std::string no_such_surface_text(std::string_view name);

// "endpoint bob (human callers only) may NOT reach MSG, WEB"
std::string describe_access_rule(const policy::access::AccessRule& rule);

// The undo command of a written rule: the endpoint form, the node form, or
// the node form with `--for` when a node verb wrote into an endpoint's chain.
std::string access_undo_command(const AccessRuleRequest& request, const policy::access::AccessRule& rule);

// Whether a new allow changes any verdict today.
struct GrantChangesNothing {
    std::string subject;
    bool operator==(const GrantChangesNothing&) const = default;
};
struct GrantUnevaluated {
    std::string subject;
    std::string reason;
    bool operator==(const GrantUnevaluated&) const = default;
};
using GrantEffect = std::variant<GrantChangesNothing, GrantUnevaluated>;

// The machines a rule's subject stands for, or why there are none to ask.
std::expected<std::vector<std::string>, std::string> grant_subject_machines(const policy::access::Subject& subject);

// Evaluated against `store` as given (before the change); none when some
// request the rule covers is refused today, or for a deny.
std::optional<GrantEffect> check_grant_effect(const policy::access::AccessStore& store, std::string_view endpoint,
                                              const policy::access::AccessRule& rule);
std::string render_grant_effect(const GrantEffect& effect, std::string_view scope_label);

// "ACCESS_DEGRADED: {error}" and "ACCESS_UNCHANGED: nothing was written" on
// standard error; returns 1.
int report_access_load_failure(std::string_view error);

}  // namespace vyn::cli
