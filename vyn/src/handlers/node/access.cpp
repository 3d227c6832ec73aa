// `vyn node access allow|deny|remove`: the caller's standing first; the rule
// writer itself is not part of this build, so an admitted caller is told so.
#include "vyn/cli/handlers/node/access.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/node.hpp"
#include "vyn/cli/send/caller_kind.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"

namespace vyn::cli {

namespace {

// Where the node-wide rule would be written, with the standing that admits it.
int node_access_rule_write(AccessStanding, const Invocation& invocation) {
    return report_not_built(invocation);
}

int node_access_command(const Invocation& invocation) {
    const auto caller = msg::resolve_session_endpoint();
    const auto standing = node_access_standing(caller, caller_emitter_kind(caller));
    if (!standing) {
        print_stderr(fmt::format("{}\n", access_not_engine_room_text));
        return 1;
    }
    return node_access_rule_write(*standing, invocation);
}

}  // namespace

std::optional<AccessStanding> node_access_standing(const std::optional<std::string>& endpoint,
                                                   const std::optional<proto::EmitterKind>& kind) {
    if (!endpoint || !kind) return AccessStanding::Operator;
    if (policy::engineroom::is_engine_room_id(*endpoint)) return AccessStanding::EngineRoom;
    return std::nullopt;
}

int node_access_action::handle_allow(const Allow&, const Invocation& invocation) {
    return node_access_command(invocation);
}
int node_access_action::handle_deny(const Deny&, const Invocation& invocation) {
    return node_access_command(invocation);
}
int node_access_action::handle_remove(const Remove&, const Invocation& invocation) {
    return node_access_command(invocation);
}

}  // namespace vyn::cli
