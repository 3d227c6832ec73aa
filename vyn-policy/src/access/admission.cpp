/*
 * Decides whether something arriving for an endpoint on one of its surfaces is let in, and on what
 * ground. The order of the steps is the policy: the engine room's gate comes before the reply
 * pass, the reply pass before the store is read, and the rules last. The entry points differ in
 * what they know about the sender and end in the same private function. The node's key, the access
 * store, the subnets and the roster are kept between calls in function-level statics. Local
 * messages also leave a note in the record of recent outbound, which lets a later answer count as
 * a reply.
 */
#include "vyn/policy/access/admission.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/recent_outbound.hpp"
#include "vyn/policy/access/surfaces.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/kept_document.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/stamps.hpp"
#include "vyn/sys/stderr_redirect.hpp"

namespace vyn::policy::access {

namespace {

// A subject's one field in the debug form, quoted as a string literal.
std::string debug_quoted(std::string_view value) {
    // Quotes and backslashes get a backslash in front, and other bytes pass through unchanged, so
    // a"b becomes "a\"b".
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The doubled braces are the format library's escape for single ones: node n1 prints as Node {
// node: "n1" }.
std::string subject_debug(const Subject& subject) {
    switch (subject.kind) {
        case Subject::Kind::SenderEndpoint:
            return fmt::format("SenderEndpoint {{ id: {} }}", debug_quoted(subject.value));
        case Subject::Kind::Node:
            return fmt::format("Node {{ node: {} }}", debug_quoted(subject.value));
        case Subject::Kind::SubnetWildcard:
            return fmt::format("SubnetWildcard {{ subnet: {} }}", debug_quoted(subject.value));
    }
    return {};
}

// These two tiers mean that a rule decided; admitted_by and access_tier_debug look at the subject
// for them alone.
bool is_rule_tier(AccessTier::Kind kind) {
    return kind == AccessTier::Kind::EndpointRule || kind == AccessTier::Kind::NodeScopeRule;
}

// Rules for a node or a sender endpoint both count as named; a wildcard counts as a subnet rule. A
// tier without a rule, or a rule tier without a subject, is reported as posture.
InboundAdmission admitted_by(const AccessTier& tier) {
    if (is_rule_tier(tier.kind) && tier.subject) {
        return tier.subject->kind == Subject::Kind::SubnetWildcard ? InboundAdmission::SubnetRule
                                                                   : InboundAdmission::NamedRule;
    }
    return InboundAdmission::Posture;
}

}  // namespace

std::string_view inbound_admission_name(InboundAdmission admission) {
    switch (admission) {
        case InboundAdmission::OwnNode:
            return "OwnNode";
        case InboundAdmission::ReplyToOwnOutbound:
            return "ReplyToOwnOutbound";
        case InboundAdmission::NamedRule:
            return "NamedRule";
        case InboundAdmission::SubnetRule:
            return "SubnetRule";
        case InboundAdmission::Posture:
            return "Posture";
        case InboundAdmission::Refused:
            return "Refused";
    }
    // Reached only by a value outside the enumeration, which reads as a refusal.
    return "Refused";
}

std::string access_tier_debug(const AccessTier& tier) {
    std::string out(access_tier_name(tier.kind));
    if (is_rule_tier(tier.kind) && tier.subject) out += fmt::format("({})", subject_debug(*tier.subject));
    return out;
}

// An absent key path and an empty id give the same answer, no key. admit_inbound_as then takes an
// empty sender id as local.
std::optional<std::string> node_key_if_present() {
    auto path = store::node_key_path();
    if (!path) return std::nullopt;
    // Kept: deriving the key's public half costs more than the whole rest of
    // a message's admission.
    static store::KeptDocument<std::string> kept;
    std::string id = kept.get(*path, [](const store::Path& file) { return store::local_node_id_or_empty_at(file); });
    if (id.empty()) return std::nullopt;
    return id;
}

// The id itself is tested first, so the usual name needs no look at the file system. If a
// directory cannot be named or identified, the endpoint is not taken for the engine room.
bool targets_engine_room(std::string_view endpoint) {
    if (engineroom::is_engine_room_id(endpoint)) return true;
    // endpoint_dir refuses an id that breaks the endpoint-id rule before any
    // path is made of it.
    auto dir = store::endpoint_dir(endpoint);
    auto room = engineroom::engine_room_endpoint_dir();
    if (!dir || !room) return false;
    // Another name for the engine room's directory (a link to it) is the
    // engine room too. Two looks at the files say so; the room's first, since
    // most homes have none.
    auto b = sys::path_identity(*room);
    if (!b) return false;
    auto a = sys::path_identity(*dir);
    return a && *a == *b;
}

// The three results follow from the order of the tests. RC_VIEW is open even when offline, a reply
// on another surface is open only when online, and anything else gets Offline or Locked.
EngineRoomInboundVerdict engine_room_inbound_verdict(bool offline, std::string_view surface, bool reply) {
    // Viewing and control go on to the ordinary evaluation, offline or not.
    if (ascii_iequal(surface, "RC_VIEW") || ascii_iequal(surface, "RC_ATTACH"))
        return EngineRoomInboundVerdict::Open;
    // Comes before the reply test, so while offline even a reply is refused.
    if (offline) return EngineRoomInboundVerdict::Offline;
    return reply ? EngineRoomInboundVerdict::Open : EngineRoomInboundVerdict::Locked;
}

// True means refused, and the reason has been printed. False only means that this gate has no
// objection: the caller still has to evaluate the request.
bool engine_room_inbound_gate(std::string_view endpoint, std::string_view sender_node, std::string_view surface,
                              bool reply, const std::optional<LocalSenderLabel>& local_sender) {
    if (!targets_engine_room(endpoint)) return false;
    const auto verdict = engine_room_inbound_verdict(engineroom::engine_room_offline(), surface, reply);
    if (verdict == EngineRoomInboundVerdict::Open) return false;
    // The label is for the printed line only. A remote sender shows as its node id, a local one as
    // its endpoint or, when that is unknown, as a sender on this node.
    std::string label;
    if (!local_sender)
        label = std::string(sender_node);
    else if (local_sender->endpoint)
        label = fmt::format("{} on this node", *local_sender->endpoint);
    else
        label = "a sender on this node";
    if (verdict == EngineRoomInboundVerdict::Offline) {
        (void)proto::emit_line(fmt::format(
            "ENGINE_ROOM_OFFLINE refusing {} from {}: no controller is attached, so the engine room answers "
            "nothing — attach it with `vyn rc engine-room` at this machine. The harness is unaffected.",
            surface, label));
    } else {
        (void)proto::emit_line(fmt::format(
            "ENGINE_ROOM_INBOUND_LOCKED refusing {} from {}: the engine room answers only replies to its own "
            "outbound.",
            surface, label));
    }
    return true;
}

// The names come back in the order of the subnet store, and a node that belongs to none gives an
// empty list.
std::vector<std::string> subnets_shared_with_node(const store::SubnetStore& subnets,
                                                  const store::RosterStore& roster, std::string_view node) {
    std::vector<std::string> shared;
    for (const auto& subnet : subnets.subnets)
        if (store::roster_is_member(roster, subnet.name, node)) shared.push_back(subnet.name);
    return shared;
}

std::vector<std::string> load_subnets_shared_with_node(std::string_view node) {
    // The receiver of peers' messages asks this for each of them: both files
    // are parsed again only once they have changed.
    static store::KeptDocument<store::SubnetStore> subnets;
    static store::KeptDocument<store::RosterStore> roster;
    auto subnet_file = store::subnet_path();
    auto roster_file = store::roster_path();
    // Without both paths there is nothing to key the kept copies on, so the plain loaders are used
    // for this call.
    if (!subnet_file || !roster_file)
        return subnets_shared_with_node(store::subnet_store_load(), store::roster_store_load(), node);
    return subnets_shared_with_node(
        subnets.get(*subnet_file, [](const store::Path& file) { return store::subnet_store_read(file); }),
        roster.get(*roster_file, [](const store::Path& file) { return store::roster_store_load_at(file); }), node);
}

// Asks whether this endpoint sent something to the node within the reply window before now_ms. The
// pair has to match what recent_outbound_note recorded.
bool recent_outbound_is_reply(std::string_view endpoint, std::string_view node, std::uint64_t now_ms) {
    return recent_outbound_seen(recent_outbound_load().rows, endpoint, node, now_ms, reply_window_ms);
}

void recent_outbound_note(std::string_view endpoint, std::string_view node, std::uint64_t now_ms) {
    // A lost note costs at most a later reply its pass; the admission stands.
    (void)recent_outbound_update([&](RecentOutbound& record) {
        recent_outbound_record(record.rows, endpoint, node, now_ms, reply_window_ms);
        return true;
    });
}

namespace {

// The access store, kept from one admission to the next while its file is the
// one it was read from: a rule changed (the store replaced) holds from the
// next message on.
std::expected<AccessStore, AccessStoreError> access_store_kept() {
    // The whole result is kept, an error as well as a store, so a failed read is held under the
    // same rule as a good one.
    static store::KeptDocument<std::expected<AccessStore, AccessStoreError>> kept;
    auto path = store::access_path();
    // No path means nothing to keep; access_store_load then returns the error that says why.
    if (!path) return access_store_load();
    return kept.get(*path, [](const store::Path& file) { return access_store_load_at(file); });
}

// `own` is this node's id when it has a key: a caller that already read it
// passes it on, so the key is read (and its public half derived) once.
InboundAdmission admit_inbound_as(const std::optional<std::string>& own, std::string_view endpoint,
                                  std::string_view sender_node, std::string_view surface, bool reply,
                                  const std::optional<std::string>& sender_endpoint,
                                  const std::optional<std::string>& origin) {
    // 1. On this node exactly when the id is this node's, byte for byte.
    const bool local = own ? sender_node == *own : sender_node.empty();
    // The label is set for local senders alone, and its presence is what the gate takes as local.
    // The endpoint inside may still be empty: a local sender need not be named.
    std::optional<LocalSenderLabel> local_sender;
    if (local) local_sender = LocalSenderLabel{sender_endpoint};

    // 2. The engine room's gate.
    if (engine_room_inbound_gate(endpoint, sender_node, surface, reply, local_sender))
        return InboundAdmission::Refused;

    // 3. The reply pass; the store is not read.
    if (reply) return InboundAdmission::ReplyToOwnOutbound;

    // 4. An unreadable store.
    auto store = access_store_kept();
    if (!store) {
        // With the store unreadable, the sender's place decides: a local one is let in without its
        // rules being applied, a remote one is refused. Replies have already returned above, so
        // they do not depend on the store.
        if (local) {
            (void)proto::emit_line(fmt::format(
                "ACCESS_STORE_DEGRADED_LOCAL admitting {} to {}: {} — LOCAL TIER ENFORCEMENT SUSPENDED: any "
                "own-node rules are NOT being applied while the store is unreadable. This line prints on every "
                "admitted local delivery under a degraded store. Inspect or repair the file, or move it aside to "
                "start from an empty store on purpose.",
                surface, endpoint, store.error().text()));
            return InboundAdmission::OwnNode;
        }
        (void)proto::emit_line(fmt::format(
            "ACCESS_STORE_DEGRADED refusing {} to {} from {}: {} — repair or re-mint the store (`vyn endpoint "
            "access open {}`); replies to this endpoint's own outbound still pass",
            surface, endpoint, sender_node, store.error().text(), endpoint));
        return InboundAdmission::Refused;
    }

    // 5, 6. Evaluate.
    AccessRequest request;
    // A set local_sender marks the request as coming from this node, even when the endpoint inside
    // it is empty.
    if (local) request.local_sender = AccessRequest::LocalSender{sender_endpoint};
    request.endpoint = std::string(endpoint);
    request.surface = std::string(surface);
    request.sender_node = std::string(sender_node);
    // Shared subnets are looked up for remote senders only, which spares local messages the subnet
    // and roster files.
    if (!local) request.shared_subnets = load_subnets_shared_with_node(sender_node);
    request.sender_endpoint = sender_endpoint;
    // The view points into the caller's string, which outlives this call. Without an origin the
    // sender counts as an agent.
    request.sender_is_agent =
        origin_is_agent(origin ? std::optional<std::string_view>(*origin) : std::optional<std::string_view>());
    const AccessDecision decision = access_evaluate(*store, request);

    // 7, 8. Admitted.
    if (local && decision.tier.kind == AccessTier::Kind::ImplicitOpen) return InboundAdmission::OwnNode;
    // A local sender gets here when something other than the implicit opening decided, so its
    // result names the rule or posture that let it in and not OwnNode.
    if (decision.allowed) return admitted_by(decision.tier);

    // 9. Refused.
    (void)proto::emit_line(fmt::format("ACCESS_REFUSED {} to {} from {} (tier {})", surface, endpoint,
                                       sender_node, access_tier_debug(decision.tier)));
    return InboundAdmission::Refused;
}

}  // namespace

// For callers that already know whether this is a reply. The answer is taken as given and no
// outbound note is made here.
InboundAdmission access_admit_inbound(std::string_view endpoint, std::string_view sender_node,
                                      std::string_view surface, bool reply,
                                      const std::optional<std::string>& sender_endpoint,
                                      const std::optional<std::string>& origin) {
    return admit_inbound_as(node_key_if_present(), endpoint, sender_node, surface, reply, sender_endpoint,
                            origin);
}

// The sender's endpoint and origin are unknown on this path, so it is evaluated as an agent, and a
// rule limited to users does not admit it.
InboundAdmission access_admit_surface(std::string_view endpoint, std::string_view sender_node,
                                      std::string_view surface, bool reply) {
    return access_admit_inbound(endpoint, sender_node, surface, reply, std::nullopt, std::nullopt);
}

// Handles a message between endpoints of this node: the sender node is the own id, or empty
// without a key, and both count as local. Suppose A writes to B and is admitted: the note says
// that A sent to this node. When B writes to A within the window, the lookup for A finds that note
// and the message passes as a reply.
InboundAdmission access_admit_message_at(std::string_view endpoint, std::string_view surface,
                                         const std::optional<std::string>& sender_endpoint, std::uint64_t now_ms) {
    const auto own_key = node_key_if_present();
    const std::string own = own_key.value_or(std::string());
    // Looked up before the note below is made. For an endpoint that writes to itself, the reverse
    // order would let the message find its own note and pass as a reply.
    const bool reply = recent_outbound_is_reply(endpoint, own, now_ms);
    const InboundAdmission outcome =
        admit_inbound_as(own_key, endpoint, own, surface, reply, sender_endpoint, std::nullopt);
    // A refused message leaves no note, so it cannot open the way for an answer. Without a sender
    // endpoint there is nobody to note it for.
    if (outcome != InboundAdmission::Refused && sender_endpoint) recent_outbound_note(*sender_endpoint, own, now_ms);
    return outcome;
}

InboundAdmission access_admit_message(std::string_view endpoint, std::string_view surface,
                                      const std::optional<std::string>& sender_endpoint) {
    // Reads the clock once, so the reply lookup and the note use the same moment.
    return access_admit_message_at(endpoint, surface, sender_endpoint, store::admission_now_ms());
}

}  // namespace vyn::policy::access
