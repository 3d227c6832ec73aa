#pragma once
// Knock notices: courtesy notices to one endpoint of this node about a knock
// (approved, code redeemed, ...), node-scoped with kind "knock" and a to_id,
// routed at once when the endpoint is live and otherwise left to surface. Also
// the intake of the verdicts other nodes send back on this node's knocks, and
// the record of a capability request that needs a person's consent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/msg/notif/notif_post.hpp"

namespace vyn::policy::knock {
struct KnockStore;
}

namespace vyn::msg {

// A capability request that needs consent ("consent", "owner-shutdown",
// "instantiate-anywhere", "remote-exec"), as the shell-link receipt carries it.
struct EscalationAsk {
    std::string capability;
    std::string agent;
    std::string node;
    std::optional<std::string> qualifier;
    bool operator==(const EscalationAsk&) const = default;
};

// The subnet a notice to `to_id` goes in: of the audience's subnets (in order)
// that show the endpoint, the first whose registry lists an instance on the
// hint node, else the first; none when no subnet shows it. An empty hint is none.
std::optional<std::string> knock_notice_subnet(const NotifAudience& audience, const NotifRegistryMap& registries,
                                               std::string_view to_id, const std::optional<std::string>& hint);

// Opens this node's notifs.db, key, audience and epoch counter and posts the
// notice; any routing outcome is success. Errors: "notif store: ...",
// "node identity: ...", "no member subnet surfaces {to_id}", or the post's.
std::expected<void, std::string> knock_notice_post(std::string_view to_id, std::string_view sender,
                                                   const std::optional<std::string>& hint,
                                                   const std::optional<std::string>& coalesce_key,
                                                   std::string_view body, const NotifHooks& hooks);

// Tells the knocker of the sent knock `knock_id` (to `answerer` on
// `answering_node`) that it was approved; a failure is one
// KNOCK_NOTICE_UNPRODUCED line. Nothing when no such knock is in the store.
void knock_approval_notice(const policy::knock::KnockStore& store, std::string_view knock_id,
                           std::string_view answerer, std::string_view answering_node, bool reverse_opened,
                           const NotifHooks& hooks);

// The intake of a knock answer: `outcome` is the record's verdict word and
// `answering_node` the node id the answering stream's handshake proved (never
// a node the record claims). Settles the pre-authorisation armed for exactly
// this knock, answerer and node (knocks.json locked from load to save, and
// access.json inside it for a reverse rule), tells the knocker of an approval,
// and gives the reply word "applied" or "ignored", or none when no reply is due.
std::optional<std::string> knock_answer_verdict(std::string_view knock_id, std::string_view answerer,
                                                std::string_view outcome, std::string_view answering_node,
                                                const NotifHooks& hooks);

}  // namespace vyn::msg
