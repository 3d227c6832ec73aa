/*
 * Tells a local endpoint about the fate of a knock, and settles the answer that comes back for
 * one. An answer is consumed under the knock store's lock, a granted one also writes an access
 * rule, and an approval then produces a notice to the knocker. The notice is a side product: it
 * picks a subnet where the knocker is visible, goes through notif_post_to, and its failure is
 * reported as an emitted line without changing the verdict.
 */
#include "vyn/msg/notif/knock_notice.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/knock/knock_codes.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/node_key.hpp"

namespace vyn::msg {

namespace {

// Wall-clock milliseconds since the system clock's epoch, so the value can be compared with times
// stored by earlier runs, which a steady clock would not allow.
std::uint64_t knock_notice_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// True when an endpoint of this subnet has an instance on the given node, whichever endpoint that
// is. A subnet without a registry counts as not having the node.
bool registry_has_node(const NotifRegistryMap& registries, std::string_view subnet, std::string_view node) {
    auto registry = registries.find(subnet);
    if (registry == registries.end()) return false;
    for (const auto& [id, instances] : registry->second)
        for (const auto& instance : instances)
            if (instance.node == node) return true;
    return false;
}

}  // namespace

// Picks the subnet that carries a notice to to_id. Only subnets whose audience includes to_id
// qualify; among them the one whose registry knows the hinted node wins, otherwise the first in
// audience order. With subnets a and b both qualifying and the hinted node registered only in b,
// the result is b; with a node known in neither, it is a. Nothing is returned when to_id is
// visible in no subnet.
std::optional<std::string> knock_notice_subnet(const NotifAudience& audience, const NotifRegistryMap& registries,
                                               std::string_view to_id, const std::optional<std::string>& hint) {
    std::optional<std::string> first;
    for (const auto& [subnet, hide_new] : audience.subnets) {
        if (!notif_audience_includes(audience, to_id, subnet)) continue;
        if (!first) first = subnet;
        // Without a hint no later subnet can beat the first match, so the search ends here.
        if (!hint || hint->empty()) break;
        if (registry_has_node(registries, subnet, *hint)) return subnet;
    }
    return first;
}

// Posts a notice addressed to one endpoint on this node. Each error is prefixed with the step that
// failed, so the caller can print it as it stands.
std::expected<void, std::string> knock_notice_post(std::string_view to_id, std::string_view sender,
                                                   const std::optional<std::string>& hint,
                                                   const std::optional<std::string>& coalesce_key,
                                                   std::string_view body, const NotifHooks& hooks) {
    auto db = store::notifs_open_default();
    if (!db) return std::unexpected(fmt::format("notif store: {}", db.error().text()));
    auto key = store::node_key_load_or_create();
    if (!key) return std::unexpected(fmt::format("node identity: {}", key.error().text()));
    const std::string origin = proto::public_key_hex(key->public_key());

    const auto audience = notif_audience_load();
    // Without the hook the map is empty, so the hint matches nothing and the first qualifying
    // subnet is used.
    const auto registries = hooks.load_registries ? hooks.load_registries() : NotifRegistryMap{};
    auto subnet = knock_notice_subnet(audience, registries, to_id, hint);
    if (!subnet) return std::unexpected(fmt::format("no member subnet surfaces {}", to_id));

    auto epoch = store::epoch_open();
    if (!epoch) return std::unexpected(fmt::format("epoch counter: {}", epoch.error().text()));
    auto root = store::endpoint_root_dir();
    if (!root) return std::unexpected(fmt::format("endpoint root: {}", root.error().text()));
    // Node scope keeps the row away from remote candidates, and to_id limits it to the one
    // endpoint the notice is meant for.
    auto posted = notif_post_to(*db, origin, *epoch, *subnet, "knock", sender, to_id, body, store::NotifScope::Node,
                                coalesce_key, std::nullopt, audience, *root, knock_notice_now_ms(), hooks);
    if (!posted) return std::unexpected(std::move(posted.error()));
    return {};
}

// Does nothing when the answering node is unknown or the store holds no matching outbound knock,
// so the caller may call it for an approval without checking first.
void knock_approval_notice(const policy::knock::KnockStore& store, std::string_view knock_id,
                           std::string_view answerer, std::string_view answering_node, bool reverse_opened,
                           const NotifHooks& hooks) {
    if (answering_node.empty()) return;
    // The lookup runs on a private copy, which leaves the caller's store untouched and stays alive
    // until the last use of the knock pointer.
    auto copy = store;
    const auto* knock = policy::knock::knock_find_outbound(copy, knock_id, answerer, answering_node);
    if (!knock) return;
    const std::string body =
        reverse_opened ? fmt::format("{} approved your knock \u2014 your side opened to them as you asked", answerer)
                       : fmt::format("{} approved your knock \u2014 you may now reach them", answerer);
    // The coalesce key carries the knock id, so notices for different knock ids never share a key.
    // The answering node serves as the hint for choosing the subnet.
    auto posted = knock_notice_post(knock->knocker, answerer, std::string(answering_node),
                                    fmt::format("vyn-core:knock-answered:{}", knock_id), body, hooks);
    if (!posted) {
        proto::emit_line(fmt::format("KNOCK_NOTICE_UNPRODUCED:{}: {} \u2014 the grant stands, the courtesy did not surface",
                                     knock->knocker, posted.error()));
    }
}

// Returns "applied" when the answer was settled, "ignored" when the outcome word is unknown or no
// knock matches, and nothing when a store failure kept it from being settled. Callers must keep
// the empty result apart from "ignored".
std::optional<std::string> knock_answer_verdict(std::string_view knock_id, std::string_view answerer,
                                                std::string_view outcome, std::string_view answering_node,
                                                const NotifHooks& hooks) {
    namespace knock = policy::knock;
    namespace access = policy::access;
    const bool approve = outcome == "approved";
    if (!approve && outcome != "denied") return std::string("ignored");

    // Set as soon as the callback starts, which separates a store that could not be loaded or
    // locked from one that was loaded but not saved.
    bool ran = false;
    knock::KnockStore snapshot;
    knock::AnswerResult settled;
    bool access_failed = false;
    bool rule_written = false;
    std::string owner;
    // knocks.json stays locked from load to save; access.json is taken inside it.
    auto updated = knock::knock_store_update([&](knock::KnockStore& store) {
        ran = true;
        settled = knock::pre_auth_consume_answer(store, knock_id, answerer, answering_node, approve);
        // Taken after the answer is consumed and while the store is still locked, so the notice
        // can be built later from a consistent state without holding the lock.
        snapshot = store;
        if (settled.kind == knock::AnswerResult::Kind::NotFound) return false;
        if (settled.kind == knock::AnswerResult::Kind::Withdrawn) return true;
        owner = settled.owner;
        access::AccessRuleEdit edit;
        // The reverse rule lets the settled subject in on the surfaces named by the consumed
        // answer, and its scope is limited to the endpoint that owned the pre-authorization.
        edit.rule.subject = access::Subject::sender_endpoint(settled.subject);
        edit.rule.surfaces = settled.surfaces;
        edit.rule.origin = access::OriginQualifier::Any;
        edit.rule.provenance = access::Provenance::KnockApprove;
        edit.rule.decision = access::RuleDecision::Allow;
        edit.scope = settled.owner;
        bool accepted = false;
        auto written = access::access_store_update([&](access::AccessStore& rules) {
            accepted = access::access_rule_accept_notice(rules, edit, true, false).kind ==
                       access::AccessEditVerdict::Kind::Applied;
            return accepted;
        });
        if (!written) {
            // Returning false leaves the consumed answer out of the saved knock store, and the
            // flag later turns the verdict into the empty result.
            access_failed = true;
            return false;
        }
        rule_written = accepted;
        return accepted;
    });

    if (!ran) return std::nullopt;  // knocks.json could not be loaded or locked
    // Runs after the update has returned, so opening the notification store and delivering do not
    // happen under the knock store's lock.
    if (approve)
        knock_approval_notice(snapshot, knock_id, answerer, answering_node,
                              settled.kind == knock::AnswerResult::Kind::Granted, hooks);
    switch (settled.kind) {
        case knock::AnswerResult::Kind::NotFound: return std::string("ignored");
        case knock::AnswerResult::Kind::Withdrawn:
            // A withdrawal exists only in the knock store, so it counts as applied only once that
            // store has been saved.
            if (!updated) return std::nullopt;
            return std::string("applied");
        case knock::AnswerResult::Kind::Granted: break;
    }
    if (access_failed) return std::nullopt;
    // The access rule is already in force here, so the answer still counts as applied; the emitted
    // line is the only trace of the unsaved knock store.
    if (rule_written && !updated) {
        proto::emit_line(fmt::format("ANSWER_STORE_UNSAVED:{}: the reverse rule is written but the knock store did "
                                     "not save \u2014 the pre-authorization may still read as armed",
                                     owner));
    }
    return std::string("applied");
}

}  // namespace vyn::msg
