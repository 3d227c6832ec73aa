/*
 * Redeems an invite code: checks it against the knock store, writes the access rules it grants,
 * marks it spent and builds the reply. The exchange runs inside one locked knock store update with
 * the access store updates nested in it, so other code must not take the two locks in the opposite
 * order. Rules are written before the code is consumed, so a grant that fails leaves the code
 * unspent. The notice to the target and the monic note follow once the update is over, and their
 * failures are only logged. A repeated request is answered from the recorded exchange.
 */
#include "vyn/brain/dispatch/redeem.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/brain/dispatch/feeds.hpp"
#include "vyn/msg/notif/knock_notice.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/surfaces.hpp"
#include "vyn/policy/knock/knock_codes.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/monic/monic_store.hpp"

namespace vyn::brain::dispatch {

namespace {

namespace nw = vyn::net::wire;
namespace kn = vyn::policy::knock;
namespace ac = vyn::policy::access;

// The pointer leads into store.codes and holds only until that list changes; it is null when the
// code is not there.
const kn::KnockCode* code_in(const kn::KnockStore& store, std::string_view code) {
    auto it = std::ranges::find_if(store.codes, [&](const kn::KnockCode& c) { return c.code == code; });
    return it == store.codes.end() ? nullptr : &*it;
}

nw::RedeemReply redeem_success_reply(const kn::KnockCode& code, const kn::Redeemer& redeemer,
                                     bool reverse_requested) {
    std::vector<std::string> granted = code.surfaces;
    // A code without surfaces stands for all of them. The reply spells the names out, so the
    // redeemer never gets an empty list to interpret.
    if (granted.empty())
        for (std::string_view name : ac::surface_names())
            granted.emplace_back(name);
    // Derived by the same function that plans the rules, so the reply agrees with what was
    // granted.
    const bool admit_node = kn::knock_grant_subjects(code, redeemer).admit_node;
    return nw::redeem_reply_redeemed(code.target, std::move(granted), admit_node, reverse_requested);
}

// A repeat of a redemption already carried out gets its first reply again
// and grants nothing new; anything else is refused.
nw::RedeemReply redeem_replay_or_refuse(const kn::KnockStore& store, const nw::RedeemRecord& record,
                                        const kn::Redeemer& redeemer, std::string_view label,
                                        std::string_view peer) {
    // A repeat must match in code, record id, label and peer. The same code sent under a new
    // record id, or from another node, finds no exchange and is refused. The code itself must also
    // still be in the store, since the reply is rebuilt from it.
    auto exchange = kn::consumed_exchange_find(store, record.code, record.id, label, peer);
    const kn::KnockCode* code = code_in(store, record.code);
    if (exchange && code) return redeem_success_reply(*code, redeemer, exchange->reverse_requested);
    return nw::redeem_reply_refused();
}

// A party equal to the peer means the whole node; any other name is taken as a sending endpoint.
ac::Subject party_subject(std::string_view party, std::string_view peer) {
    return party == peer ? ac::Subject::node(std::string(party)) : ac::Subject::sender_endpoint(std::string(party));
}

void redeem_notice_to_target(std::string_view target, std::string_view label, std::string_view peer,
                             const RedeemHooks& hooks) {
    // A hook, when set, replaces the default post entirely.
    std::expected<void, std::string> posted =
        hooks.knock_notice ? hooks.knock_notice(target, label, peer) : redeem_notice_post(target, label, peer);
    if (!posted)
        dispatch_say(hooks.log, fmt::format("KNOCK_NOTICE_UNPRODUCED:{}: {} — the grant stands, the courtesy did "
                                            "not surface",
                                            target, posted.error()));
}

void redeem_monic_impart(const kn::MonicImprint& monic, std::string_view label, bool as_user, std::uint64_t now,
                         const RedeemHooks& hooks) {
    if (as_user) {
        dispatch_say(hooks.log, fmt::format("MONIC_NOT_AN_ENDPOINT: this came from a human at {}, which holds no "
                                            "endpoint id to classify — the grant stands, the note was not "
                                            "recorded",
                                            label));
        return;
    }
    // From here on a failure is logged and swallowed, because the access rules are already saved
    // and the note is not a condition for them.
    auto store = store::context_store_open_tracked();
    if (!store) {
        dispatch_say(hooks.log, fmt::format("MONIC_IMPART_FAIL:{}: context store: {} (the grant stands)",
                                            monic.owner, store.error().text()));
        return;
    }
    if (auto noted = store::monic_upsert(*store, monic.owner, label, monic.text, now); !noted)
        dispatch_say(hooks.log, fmt::format("MONIC_IMPART_FAIL:{}: {}: {} (the grant stands)", monic.owner, label,
                                            noted.error().text()));
}

}  // namespace

// The default way to post the notice when the hooks carry none. It returns its error instead of
// logging it, leaving the wording to the caller.
std::expected<void, std::string> redeem_notice_post(std::string_view target, std::string_view label,
                                                    std::string_view peer) {
    return msg::knock_notice_post(target, label, std::string(peer), std::nullopt,
                                  fmt::format("your invite code was redeemed by {}", label),
                                  net::notif::notif_hooks_default());
}

// An empty result means that no decision was reached, because the knock store did not load or the
// rules could not be written; the code is not spent then. A refusal is a reply of its own.
std::optional<nw::RedeemReply> knock_code_redeem(const nw::RedeemRecord& record, std::string_view peer,
                                                 std::uint64_t now_ms, const RedeemHooks& hooks) {
    auto subject = nw::redeem_subject(record);
    if (!subject) return nw::redeem_reply_refused();
    // The node part comes from the connection in both cases; the record supplies at most the
    // endpoint name.
    const kn::Redeemer redeemer = subject->whole_node ? kn::Redeemer::of_node(std::string(peer))
                                                      : kn::Redeemer::of_endpoint(record.redeemer, std::string(peer));
    const std::string label = kn::redeemer_label(redeemer);

    std::optional<nw::RedeemReply> reply;
    bool loaded = false;
    // True once the rules are saved in the access store, whatever becomes of the knock store
    // afterwards. `spent` keeps an empty code until the consumption succeeds.
    bool granted = false;
    kn::KnockCode spent;
    // knocks.json stays locked from its load to its save, access.json's lock
    // is taken inside it: two streams presenting one code cannot both spend it.
    auto updated = kn::knock_store_update([&](kn::KnockStore& store) {
        loaded = true;
        auto ticket = kn::knock_code_redeem_check(store, record.code, label, peer, now_ms,
                                                  proto::limits::knock_arrivals);
        if (!ticket) {
            // Saved so that this attempt's arrival row counts toward the limit.
            reply = redeem_replay_or_refuse(store, record, redeemer, label, peer);
            return true;
        }
        const kn::KnockCode* code = code_in(store, ticket->code);
        if (!code) {
            reply = nw::redeem_reply_refused();
            return false;
        }
        const kn::CodeGrantPlan plan = kn::knock_grant_subjects(*code, redeemer);
        bool rules_added = false;
        auto rules = ac::access_store_update([&](ac::AccessStore& access) {
            for (const kn::PlannedGrantRule& rule : plan.rules) {
                const ac::AccessRuleEdit edit{kn::planned_grant_rule_to_access(rule), plan.target, false};
                // All rules or none: the first one that is not applied ends the callback with
                // false, so the access store is not saved. With two rules and the second rejected,
                // the first is not kept either.
                if (ac::access_rule_accept_notice(access, edit, plan.node_wide, plan.admit_node).kind !=
                    ac::AccessEditVerdict::Kind::Applied)
                    return false;
            }
            rules_added = true;
            return true;
        });
        // Two checks are needed: `rules` reports a store error, while a rejected rule leaves the
        // update successful and shows only in `rules_added`.
        if (!rules || !rules_added) return false;  // no grant written, no reply
        granted = true;

        // Must follow the grant. In the reverse order, a rule that could not be written would cost
        // the redeemer the code.
        auto consumed = kn::knock_code_consume(store, *ticket);
        if (!consumed) {
            reply = redeem_replay_or_refuse(store, record, redeemer, label, peer);
            return true;
        }
        // Copied out because the notice and the log lines need it after the callback, when the
        // store is gone.
        spent = *consumed;

        bool reverse_requested = false;
        std::vector<ac::AccessRuleEdit> own_side;
        for (const kn::PreAuthGrant& grant : kn::knock_consume_pre_auths(store, spent.code, label, spent.surfaces)) {
            // A reverse grant writes no rule here; it only raises the flag that the reply and the
            // recorded exchange carry.
            if (grant.side == kn::PreAuthGrant::Side::Reverse) {
                reverse_requested = true;
                continue;
            }
            ac::AccessRule rule;
            rule.subject = party_subject(grant.party, peer);
            rule.surfaces = grant.surfaces;
            rule.provenance = ac::Provenance::CodeRedeem;
            rule.decision = ac::RuleDecision::Allow;
            own_side.push_back(ac::AccessRuleEdit{std::move(rule), grant.owner, false});
        }
        if (!own_side.empty()) {
            // A failure here is ignored: the redeemer's grant already stands.
            (void)ac::access_store_update([&](ac::AccessStore& access) {
                bool opened = false;
                for (const auto& edit : own_side)
                    if (ac::access_rule_accept_notice(access, edit, false, false).kind ==
                        ac::AccessEditVerdict::Kind::Applied)
                        opened = true;
                // Unlike the main grant, these edits stand alone: if one of three is rejected, the
                // other two are still saved. Only when none applies is there nothing to save.
                return opened;
            });
        }
        // Saved together with the spent code, so that a repeat finds its exchange. The reverse
        // flag is kept because the code alone could not reproduce the first reply.
        kn::consumed_exchange_record(store,
                                     kn::ConsumedExchange{spent.code, record.id, label, std::string(peer),
                                                          reverse_requested});
        reply = redeem_success_reply(spent, redeemer, reverse_requested);
        return true;
    });
    if (!updated) {
        // Without a load the callback never ran and there is no reply. After a failed save the
        // reply it built is still returned, since the access rules stand.
        if (!loaded) return std::nullopt;
        if (granted)
            dispatch_say(hooks.log, fmt::format("REDEEM_STORE_UNSAVED:{}: {} redeemed this code but the knock store "
                                                "did not save — the grant stands and the code may still read as "
                                                "unspent",
                                                spent.target, label));
    }
    // `granted` alone is not enough: it is also true when the consumption failed, and then `spent`
    // is empty and there is nobody to notify.
    if (granted && !spent.code.empty()) {
        redeem_notice_to_target(spent.target, label, peer, hooks);
        if (spent.monic) redeem_monic_impart(*spent.monic, label, record.as_user, now_ms, hooks);
    }
    return reply;
}

}  // namespace vyn::brain::dispatch
