// `vyn node access allow|deny|remove`: the caller's standing first, then the
// shared rule writer with the rights of that standing.
#include "vyn/cli/handlers/node/access.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/node.hpp"
#include "vyn/cli/handlers/endpoint/access_rule.hpp"
#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"

namespace vyn::cli {

namespace {

// A node verb always confirms admitting a whole machine: only the operator
// and the engine room get this far.
int node_access_rule_write(AccessStanding standing, const node_access_action::RuleFields& f, bool remove,
                           bool deny) {
    AccessRuleRequest request;
    request.scope = f.for_endpoint;
    request.caller = standing == AccessStanding::EngineRoom ? CallerClass::EngineRoomSeat : CallerClass::Person;
    request.remove = remove;
    request.deny = deny;
    request.surfaces = f.surfaces;
    request.subject_endpoint = f.subject_endpoint;
    request.subject_node = f.subject_node;
    request.any_of = f.any_of;
    request.origin = f.origin;
    request.admit_node = true;
    request.node_verb = true;
    return write_access_rule(request);
}

int node_access_command(const node_access_action::RuleFields& f, bool remove, bool deny) {
    const auto caller = msg::resolve_session_endpoint();
    const auto standing = node_access_standing(caller, caller_emitter_kind(caller));
    if (!standing) {
        print_stderr(fmt::format("{}\n", access_not_engine_room_text));
        return 1;
    }
    return node_access_rule_write(*standing, f, remove, deny);
}

}  // namespace

std::optional<AccessStanding> node_access_standing(const std::optional<std::string>& endpoint,
                                                   const std::optional<proto::EmitterKind>& kind) {
    if (!endpoint || !kind) return AccessStanding::Operator;
    if (policy::engineroom::is_engine_room_id(*endpoint)) return AccessStanding::EngineRoom;
    return std::nullopt;
}

int node_access_action::handle_allow(const Allow& a, const Invocation&) {
    return node_access_command(a, false, false);
}
int node_access_action::handle_deny(const Deny& d, const Invocation&) {
    return node_access_command(d, false, true);
}
// A removal carries the deny decision, as the endpoint verbs' does.
int node_access_action::handle_remove(const Remove& r, const Invocation&) {
    return node_access_command(r, true, true);
}

}  // namespace vyn::cli
