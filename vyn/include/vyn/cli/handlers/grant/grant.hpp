// `vyn grant add|revoke|list`: the standing consents of this node's grant
// store (`grants.json` in the trust directory). A person adds and revokes;
// an agent session is refused, since a grant it wrote itself would answer its
// own consent questions. Each change is one locked load, change and save.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/cli/groups/grant.hpp"
#include "vyn/cli/handlers/node/stop.hpp"
#include "vyn/store/home.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

struct GrantEnv {
    proto::Sink* out = nullptr;
    proto::Sink* err = nullptr;
    bool json = false;
    store::Path grants_path;
    // This node's id, or the empty text when it has no key (never creates one).
    std::function<std::string()> node_id;
    // The caller's agent evidence, if any.
    std::function<std::optional<CallerEvidence>()> agent;
};

// The reserved deferred capabilities: their gates refuse whatever is granted.
bool grant_capability_reserved(std::string_view capability);
// The qualifier as shown: itself, or "*" for the node-wide row.
std::string grant_qualifier_shown(const std::optional<std::string>& qualifier);

int grant_add_command(const grant_action::Add& add, const GrantEnv& env);
int grant_revoke_command(const grant_action::Revoke& revoke, const GrantEnv& env);
int grant_list_command(const grant_action::List& list, const GrantEnv& env);

}  // namespace vyn::cli
