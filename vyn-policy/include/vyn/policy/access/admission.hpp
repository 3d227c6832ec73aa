// Inbound admission: the one door every operation that reaches an endpoint of
// this node passes before it is carried out, whether it comes from another
// node (a message, a presence probe, viewing or control, wake, suspend, shell
// links, digests, forks, web requests) or arises here (`vyn send`, `vyn ring`,
// the daemon's notification deliveries). In a fixed order: the engine room's
// inbound gate, the reply pass (an answer to what the endpoint itself sent
// within 15 minutes), the policy for an unreadable access.json, then the
// evaluation of the rules and postures. Every refusal writes one line on
// standard error.
//
// Nothing is cached: access.json, recent-outbound.json, the engine-room
// records and, for a sender on another node, subnet.json and roster.json are
// read afresh each time, so a changed rule applies to the next operation.
//
// The sender node is the id the connection proved (the peer's handshake id),
// or this node's own id for what arises here. It is compared byte for byte:
// an id that differs from this node's only in letter case is another node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::policy::access {

// Callers carry the operation out unless it is Refused.
enum class InboundAdmission : std::uint8_t {
    OwnNode,             // a sender on this node, at the open default (or under an unreadable store)
    ReplyToOwnOutbound,  // an answer to the endpoint's own recent outbound
    NamedRule,           // allowed by a rule naming the node or the sender endpoint
    SubnetRule,          // allowed by a subnet-wildcard rule
    Posture,             // allowed by a mode, a surface open by default, or the open default
    Refused,
};
std::string_view inbound_admission_name(InboundAdmission admission);

enum class EngineRoomInboundVerdict { Open, Offline, Locked };

// The reply window: an answer within 15 minutes of the endpoint's own outbound passes.
inline constexpr std::uint64_t reply_window_ms = 900'000;

// A sender on this node, with its endpoint when known.
struct LocalSenderLabel {
    std::optional<std::string> endpoint;
};

InboundAdmission access_admit_inbound(std::string_view endpoint, std::string_view sender_node,
                                      std::string_view surface, bool reply,
                                      const std::optional<std::string>& sender_endpoint,
                                      const std::optional<std::string>& origin);
// The cross-node surface servers: no sender endpoint, no origin.
InboundAdmission access_admit_surface(std::string_view endpoint, std::string_view sender_node,
                                      std::string_view surface, bool reply);
// A message that arises on this node: its node is this node's id (the empty
// text without a key); the reply flag is computed; an admitted message with a
// sender endpoint is noted as that endpoint's outbound.
InboundAdmission access_admit_message(std::string_view endpoint, std::string_view surface,
                                      const std::optional<std::string>& sender_endpoint);
InboundAdmission access_admit_message_at(std::string_view endpoint, std::string_view surface,
                                         const std::optional<std::string>& sender_endpoint, std::uint64_t now_ms);

// True when the gate refuses (its line written); false for no objection.
bool engine_room_inbound_gate(std::string_view endpoint, std::string_view sender_node, std::string_view surface,
                              bool reply, const std::optional<LocalSenderLabel>& local_sender);
EngineRoomInboundVerdict engine_room_inbound_verdict(bool offline, std::string_view surface, bool reply);
// The reserved id, or an id whose endpoint directory is the engine room's
// (both canonicalised). An id that breaks the endpoint-id rule never is.
bool targets_engine_room(std::string_view endpoint);

// This node's id from an existing node.key; none when it is missing or bad.
// Never creates a key.
std::optional<std::string> node_key_if_present();

bool recent_outbound_is_reply(std::string_view endpoint, std::string_view node, std::uint64_t now_ms);
// Records the contact; a failed save is ignored.
void recent_outbound_note(std::string_view endpoint, std::string_view node, std::uint64_t now_ms);

// The subnets (in the store's order) whose roster holds the node as a live member.
std::vector<std::string> subnets_shared_with_node(const store::SubnetStore& subnets,
                                                  const store::RosterStore& roster, std::string_view node);
std::vector<std::string> load_subnets_shared_with_node(std::string_view node);

// "NodeMode", "EndpointRule(Node { node: \"<id>\" })", ...: how a refusal names its tier.
std::string access_tier_debug(const AccessTier& tier);

}  // namespace vyn::policy::access
