// Consent prompts for gated shell operations: a person at a terminal answers
// once / always / deny ("always" becomes a standing grant); anyone else, an
// agent at a pseudo-terminal included, gets the off-terminal path: a consent
// notification and the grant line to allow for good, or a refusal asking
// for a terminal. Also the subnet a consent notification goes to.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/policy/grants/grant_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

struct ConsentPromptEnv {
    proto::Sink* err = nullptr;
    // Standard input is a terminal.
    std::function<bool()> stdin_is_terminal;
    // The caller is a person, not an agent session.
    std::function<bool()> caller_is_person;
    // One line of standard input; a read error is the empty line.
    std::function<std::string()> read_line;
    store::Path grants_path;
    // Where the endpoint asked is picked from: the most recently active online one.
    store::Path endpoint_root;
    // Posts the consent notification of the request (reports itself).
    std::function<void(const policy::grants::GrantRow&)> post_consent;
};

// Standard streams, caller resolution, this home's grant store and notifications.
ConsentPromptEnv consent_prompt_env_of_process(proto::Sink& err);

// 0 when the act or spawn may go ahead, 1 when it may not.
int prompt_act_approval(const ConsentPromptEnv& env, const policy::grants::GrantRow& request,
                        bool persistable, std::string_view reason);
int prompt_spawn_approval(const ConsentPromptEnv& env, const policy::grants::GrantRow& request,
                          bool persistable, std::string_view reason);

// The endpoint's anchor subnet: its own `home_subnet`, else, for a hosted
// shell, its owner's; none otherwise.
std::optional<std::string> endpoint_anchor_subnet(const store::Path& endpoint_root, std::string_view id);

// The subnet a subnet-wide notification goes to, or the refusal text.
std::expected<std::string, std::string> notify_target_subnet(const store::SubnetStore& subnets,
                                                             const std::optional<std::string>& target,
                                                             const std::optional<std::string>& anchor);

// The subnet a consent notification for `agent` goes to: its anchor when
// held, else the only subnet this node holds; none otherwise.
std::optional<std::string> consent_notif_subnet(const store::SubnetStore& subnets,
                                                const std::optional<std::string>& anchor);

// Posts the consent notification of the request into the chosen subnet and
// says "CONSENT_NOTIF:{id} ..." or "CONSENT_NOTIF_FAIL: ..."; silent when no
// subnet can be chosen or the store cannot be opened.
void consent_notif_post(const policy::grants::GrantRow& request, proto::Sink& err);

}  // namespace vyn::cli
