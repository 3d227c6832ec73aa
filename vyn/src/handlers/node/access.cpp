// `vyn node access allow|deny|remove`: the caller's standing first, then the
// shared rule writer with the rights of that standing.
#include "vyn/cli/handlers/node/access.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/node.hpp"
#include "vyn/cli/handlers/endpoint/access_rule.hpp"
#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"

namespace vyn::cli {

namespace {

// allow, deny and remove take the same six options; only `allow` explains
// `--for`.
Command& node_access_rule_args(Command& cmd, std::string for_help) {
    return cmd
        .arg(option(&node_access_action::RuleFields::for_endpoint)
                 .value_name("ENDPOINT")
                 .help(std::move(for_help)))
        .arg(option(&node_access_action::RuleFields::surfaces).value_name("S1,S2|ALL"))
        .arg(option(&node_access_action::RuleFields::subject_endpoint).long_form("endpoint").value_name("ID"))
        .arg(option(&node_access_action::RuleFields::subject_node)
                 .long_form("node")
                 .value_name("NODE")
                 .conflicts_with(&node_access_action::RuleFields::subject_endpoint)
                 .help("Subject: an origin node — its pubkey hex, `self` for this node, or a node name"))
        .arg(option(&node_access_action::RuleFields::any_of)
                 .value_name("SUBNET")
                 .conflicts_with(&node_access_action::RuleFields::subject_endpoint)
                 .conflicts_with(&node_access_action::RuleFields::subject_node))
        .arg(option(&node_access_action::RuleFields::origin).value_name("user|agent"));
}

}  // namespace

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

void node_access_action::define_allow(Command& cmd) {
    constexpr const char* about = "Add an ALLOW rule node-wide, or on one endpoint's chain with `--for`";
    node_access_rule_args(cmd, "Edit this endpoint's own rules instead of the node-wide tier")
        .about(about)
        .long_about(paragraphs(about, {"NOT a whitelist and NOT a mode change: the chain is strict "
                                       "first-match and bottoms at implicit-open, so this admits the named "
                                       "subject without excluding anyone else, and it leaves every mode "
                                       "exactly as it found it."}));
}

int node_access_action::handle_allow(const Allow& a, const Invocation&) {
    return node_access_command(a, false, false);
}

void node_access_action::define_deny(Command& cmd) {
    node_access_rule_args(cmd, "").about("Refuse a subject node-wide, or for one endpoint with `--for`");
}

int node_access_action::handle_deny(const Deny& d, const Invocation&) {
    return node_access_command(d, false, true);
}

void node_access_action::define_remove(Command& cmd) {
    node_access_rule_args(cmd, "").about("Remove a rule by restating it — node-wide, or for one endpoint");
}

// A removal carries the deny decision, as the endpoint verbs' does.
int node_access_action::handle_remove(const Remove& r, const Invocation&) {
    return node_access_command(r, true, true);
}

void node_action::define_access(Command& cmd) {
    // The rule edits under `access` are optional: bare `access` is the roster.
    define_node_access_verbs(cmd);
    cmd.about(
        "Node-tier access roster: the entities this node's node-scope rules name, the machine's own "
        "mode, "
        "and the captured subnet modes — the tier every hosted endpoint falls through to. Per-endpoint "
        "rosters live on `vyn endpoint access`");
}

}  // namespace vyn::cli
