// `vyn knock redeem <code>`: a plain code, or a sealed one routed to this
// node, is redeemed against this machine's store; a sealed code routed to
// another node is presented there. A local redemption holds the knock store
// locked from the attempt to the consumed mark, and writes the access rules
// inside that (access first, then the mark): two redemptions of one code
// cannot both spend it, and a refusal writes neither store. The code is never
// printed: only the lines about what it granted.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include "vyn/cli/groups/knock.hpp"
#include "vyn/cli/handlers/knock/send_redeem.hpp"
#include "vyn/cli/handlers/knock/shared.hpp"
#include "vyn/cli/handlers/knock/verbs.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/knock/knock_codes.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/monic/monic_store.hpp"

namespace vyn::cli::knockcmd {

namespace {

namespace kn = policy::knock;
namespace acc = policy::access;

// Results of a successful redemption go to standard output through here. The write result is
// dropped on purpose: by the time a line is printed the stores are settled, so a failed print must
// not change the exit status.
void redeem_out(std::string_view line) {
    (void)proto::emit_line(std::cout, line);
}

// Refusals and warnings go through the overload that names no stream, which keeps them apart from
// the results that redeem_out sends to std::cout.
void redeem_err(std::string_view line) {
    (void)proto::emit_line(line);
}

// Applies knock_shown to each entry, keeping order and count. It is used for surface names that
// came back from another node, before they are joined into a printed line.
std::vector<std::string> shown_all(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts)
        out.push_back(knock_shown(t));
    return out;
}

// Builds the Allow rule for a side opened by a pre-authorisation. The rules a code itself grants
// do not pass through here; they come from planned_grant_rule_to_access. The CodeRedeem provenance
// marks the rule as born from a redemption.
acc::AccessRule code_redeem_allow(acc::Subject subject, std::vector<std::string> surfaces) {
    acc::AccessRule rule;
    rule.subject = std::move(subject);
    rule.surfaces = std::move(surfaces);
    rule.origin = acc::OriginQualifier::Any;
    rule.provenance = acc::Provenance::CodeRedeem;
    rule.decision = acc::RuleDecision::Allow;
    return rule;
}

// Opens the local side of each grant to its party; whether any was written and saved.
bool reverse_rules_write(const std::vector<kn::PreAuthGrant>& grants) {
    // With nothing to write the access store is not opened at all, so a one-way redemption cannot
    // fail on it here.
    if (grants.empty()) return false;
    // ran tells a store that never opened from one that opened and then failed. any is reset
    // inside the lambda, so it describes just the latest run of it.
    bool ran = false;
    bool any = false;
    auto saved = acc::access_store_update([&](acc::AccessStore& access) {
        ran = true;
        any = false;
        for (const auto& grant : grants) {
            // The direction matters: the party becomes the subject that may reach, and the grant's
            // owner is the endpoint being reached. Swapping the two would open the wrong side.
            const acc::AccessRuleEdit edit{code_redeem_allow(acc::Subject::sender_endpoint(grant.party), grant.surfaces),
                                           grant.owner, false};
            // A grant whose verdict is not Applied is passed over and the rest still go in. This
            // is unlike the code's own rules in knock_redeem_local, where one refusal abandons the
            // whole set.
            if (acc::access_rule_accept_notice(access, edit, false, false).kind ==
                acc::AccessEditVerdict::Kind::Applied)
                any = true;
        }
        // False when no grant was applied, so an unchanged store is not saved.
        return any;
    });
    if (!saved) {
        if (!ran) redeem_err("ACCESS_DEGRADED: the reverse rule could not be written \u2014 reach stays one-way");
        return false;
    }
    return any;
}

// Stores the note that travelled with a code, filed under the owner and about the redeemer. It
// runs after the grant has been saved, so it returns nothing: a failure is reported as a warning
// and leaves the redemption and its exit status alone.
void redeem_monic_note(const kn::MonicImprint& monic, std::string_view redeemer, std::uint64_t now) {
    auto context = store::context_store_open_tracked();
    if (!context) {
        redeem_err(fmt::format("MONIC_IMPART_FAIL:{}: context store: {} (the grant stands)", monic.owner,
                               context.error().text()));
        return;
    }
    auto noted = store::monic_upsert(*context, monic.owner, redeemer, monic.text, now);
    if (!noted) {
        redeem_err(fmt::format("MONIC_IMPART_FAIL:{}: {}: {} (the grant stands)", monic.owner, redeemer,
                               noted.error().text()));
        return;
    }
    // The upsert has two kinds of success. An empty optional means the note was stored; a filled
    // one carries the note that was already there and was kept, which is what gets printed below,
    // together with the command to replace it.
    if (!*noted) {
        redeem_out(fmt::format("noted about {}, in {}'s own mind: {}", redeemer, monic.owner, monic.text));
        return;
    }
    redeem_out(fmt::format("{} already holds a note about {}: {} \u2014 KEPT (a standing judgement outranks one "
                           "arriving with a grant)",
                           monic.owner, redeemer, knock_shown(**noted)));
    redeem_out(fmt::format("  to replace it: {}", monic_replace_command_text(redeemer)));
}

// Turns a refusal kind into its printed line. Unknown and expired codes share one text, so the
// answer does not reveal whether a code ever existed. The switch has no default, which lets a
// compiler with switch warnings enabled point out a newly added kind.
std::string redeem_refusal_text(kn::RedeemRefusal refusal) {
    switch (refusal) {
        case kn::RedeemRefusal::AlreadyUsed:
            return "KNOCK_REDEEM_REFUSED: that code has already been used \u2014 codes are single-use";
        case kn::RedeemRefusal::RateLimited:
            return "KNOCK_REDEEM_REFUSED: too many redemption attempts from this machine in the last hour";
        case kn::RedeemRefusal::UnknownCode:
        case kn::RedeemRefusal::Expired:
            break;
    }
    return "KNOCK_REDEEM_REFUSED: that code is not valid (unknown or expired)";
}

}  // namespace

// Shared by the local path and by redeem_success_lines, so both describe one-way reach in the same
// words.
std::string reach_one_way_line(std::string_view target) {
    return fmt::format("reach is ONE-directional: to let {} reach you, they knock back.", target);
}

std::string admit_node_redeem_line() {
    return "  --admit-node: the minter admitted your whole MACHINE, not just the endpoint that presented this";
}

// Builds the report for a code redeemed on another node. The texts are used as given, so the
// caller must pass names already put through knock_shown. For example, granted {"MSG"} with both
// flags false gives three lines: redeemed, granted, and the one-way line. With admit_node true
// there are four.
std::vector<std::string> redeem_success_lines(std::string_view target, const std::vector<std::string>& granted,
                                              bool admit_node, bool reverse_opened) {
    std::vector<std::string> lines{fmt::format("redeemed \u2014 you may now reach {}", target),
                                   fmt::format("  granted: {}", surfaces_words(granted))};
    if (admit_node) lines.push_back(admit_node_redeem_line());
    if (reverse_opened)
        lines.push_back(fmt::format("reach is TWO-way \u2014 YOUR OWN --send-receive opened your side to {}.", target));
    else
        lines.push_back(reach_one_way_line(target));
    return lines;
}

std::string redeem_unconfirmed_text(std::string_view node) {
    return fmt::format("KNOCK_REDEEM_UNCONFIRMED: {} gave no answer \u2014 it may be running a version that does not "
                       "understand redemptions, or the answer was lost. NOTHING was settled about this code and it "
                       "was NOT used, so it is still worth presenting again",
                       node);
}

std::string redeem_peer_silent_text(std::string_view node) {
    return fmt::format("KNOCK_REDEEM_PEER_SILENT: {} accepted the redemption and then answered nothing within the "
                       "reply budget \u2014 it may be wedged or overloaded rather than old. NOTHING was settled about "
                       "this code and it was NOT used, so it is still worth presenting again",
                       node);
}

// Files the issuer's wish to be let in as an ordinary pending knock aimed at own. It changes only
// the store object it is handed, so it must be called inside a knock_store_update, and the caller
// decides about saving. The returned lines are meant for printing after the lock is released.
ReverseRequestLines reverse_request_record(kn::KnockStore& store, std::string_view issuer,
                                           std::string_view issuer_node, const std::optional<std::string>& own,
                                           const std::vector<std::string>& surfaces, std::uint64_t now) {
    const std::string shown = knock_shown(issuer);
    // A person at a terminal has no endpoint and so no inbox in which to answer. Both a missing
    // and an empty own take this branch, which leaves the store untouched and reports recorded as
    // false.
    if (!own || own->empty())
        return {false,
                {fmt::format("{} asks to reach you back \u2014 but a bare terminal holds no inbox and no surface to "
                             "reach, so nothing was recorded.",
                             shown),
                 "  to offer them the way back, redeem from an agent session instead."}};
    (void)kn::knock_store_upsert(store, kn::knock_new_redeem_request("k-" + random_hex(6), std::string(issuer),
                                                                      std::string(issuer_node), *own, surfaces, now));
    return {true,
            {fmt::format("{} asks to reach you back \u2014 it is a KNOCK, so it is yours to answer.", shown),
             fmt::format("  waiting in your inbox: vyn knock list --for {}", *own)}};
}

// Redeems a code held in this machine's store. All decisions are made inside one knock store
// update and kept in the locals declared before it; printing, the notice to the owner and the note
// come afterwards. Returns 0 once the code is spent and saved, even if the notice or the note then
// fails, and 1 otherwise.
int knock_redeem_local(std::string_view code, bool send_receive, const KnockWanEnv& env) {
    auto caller = caller_agent_classify(std::nullopt);
    if (!caller) {
        redeem_err(caller.error());
        return 1;
    }
    const std::string own_node = env.local_node_id();
    const bool as_user = !caller->has_value();
    // An agent redeems as its endpoint on this node, a person as the node itself. This choice
    // feeds both the grant plan and the label, so the rules and the recorded name describe the
    // same redeemer.
    const kn::Redeemer redeemer =
        as_user ? kn::Redeemer::of_node(own_node) : kn::Redeemer::of_endpoint(**caller, own_node);
    const std::string label = kn::redeemer_label(redeemer);
    // Read once, so the validity check, a recorded reverse request and the note all carry the same
    // time.
    const std::uint64_t now = now_ms();

    // Everything the locked update decided, printed once the lock is let go.
    std::vector<std::string> refusal;
    // loaded is set as the lambda's first act. If it is still false afterwards, the store could
    // not be opened, which gets a different message from a failed save.
    bool loaded = false;
    bool consumed = false;
    kn::KnockCode spent;
    std::vector<kn::PreAuthGrant> applied;
    std::vector<std::string> reverse_lines;

    auto updated = kn::knock_store_update([&](kn::KnockStore& store) {
        loaded = true;
        // The check yields a ticket but does not spend the code; knock_code_consume does that
        // further down. The gap between them is where the access rules are written, so that a
        // failure there leaves the code usable.
        auto ticket =
            kn::knock_code_redeem_check(store, code, label, own_node, now, knock_send_limit);
        if (!ticket) {
            refusal.push_back(redeem_refusal_text(ticket.error()));
            return false;
        }
        // Looks the record up by the code in the ticket, not by the text that was typed. A miss is
        // reported like any unknown code.
        auto found = std::ranges::find_if(store.codes, [&](const kn::KnockCode& c) { return c.code == ticket->code; });
        if (found == store.codes.end()) {
            refusal.push_back(redeem_refusal_text(kn::RedeemRefusal::UnknownCode));
            return false;
        }
        // A copy, so the grant plan is worked out from a fixed record and not from an element of
        // the store that is about to be changed.
        const kn::KnockCode record = *found;
        const kn::CodeGrantPlan plan = kn::knock_grant_subjects(record, redeemer);

        bool access_loaded = false;
        std::optional<std::string> rule_refusal;
        auto rules = acc::access_store_update([&](acc::AccessStore& access) {
            access_loaded = true;
            // All rules or none. If the second of three is refused, the lambda returns false and
            // the first, applied only to the object in memory, is not saved. The verdict text is
            // kept, as it is the sole explanation the user gets.
            for (const kn::PlannedGrantRule& rule : plan.rules) {
                const acc::AccessRuleEdit edit{kn::planned_grant_rule_to_access(rule), plan.target, false};
                const auto verdict = acc::access_rule_accept_notice(access, edit, plan.node_wide, plan.admit_node);
                if (verdict.kind != acc::AccessEditVerdict::Kind::Applied) {
                    rule_refusal = verdict.text();
                    return false;
                }
            }
            return true;
        });
        // Three failures are told apart here, and the order counts. The store never opened, a rule
        // was refused, or the save failed; the last can be assumed only once the first two are
        // ruled out. Each returns before the consume step, so the code stays unspent.
        if (!access_loaded) {
            refusal.push_back(fmt::format("ACCESS_DEGRADED: {}", rules ? std::string() : rules.error()));
            refusal.push_back("KNOCK_CODE_UNSPENT: the code was NOT used \u2014 repair the store and retry");
            return false;
        }
        if (rule_refusal) {
            refusal.push_back(fmt::format("ACCESS_REFUSED: {}", knock_shown(*rule_refusal)));
            refusal.push_back("KNOCK_CODE_UNSPENT: the code was NOT used");
            return false;
        }
        if (!rules) {
            refusal.push_back(fmt::format("ACCESS_FAIL: {}", rules.error()));
            refusal.push_back("KNOCK_CODE_UNSPENT: the code was NOT used");
            return false;
        }

        // Spending comes last among the steps that can refuse. Were it done before the rules, a
        // failed access write would cost the user the code and grant nothing.
        auto used = kn::knock_code_consume(store, *ticket);
        if (!used) {
            // The rules just written stay: the grant they carry is the same.
            refusal.push_back("KNOCK_RACED: another redemption consumed that code first");
            return false;
        }
        spent = *used;
        consumed = true;

        // The redeemer's own --send-receive is recorded as a pre-authorisation and then picked up
        // by the consume call just below, in the same locked update. It has to be stored before
        // that call, or this side would not be opened.
        if (send_receive)
            kn::pre_auth_upsert(store, kn::MutualPreAuth{kn::PreAuthKey::Code, spent.code,
                                                         kn::PreAuthSide::OpensOwnSide, label, spent.target,
                                                         spent.surfaces, {}, false});
        // Grants are split by side: Reverse entries become knocks to answer, and the others are
        // written as access rules now.
        std::vector<kn::PreAuthGrant> own_side;
        std::vector<kn::PreAuthGrant> reverse;
        for (auto& grant : kn::knock_consume_pre_auths(store, spent.code, label, spent.surfaces))
            (grant.side == kn::PreAuthGrant::Side::Reverse ? reverse : own_side).push_back(std::move(grant));
        if (!own_side.empty()) {
            std::vector<kn::PreAuthGrant> written;
            auto opened = acc::access_store_update([&](acc::AccessStore& access) {
                // Cleared on entry, so the list holds just what this run of the lambda applied.
                written.clear();
                for (const auto& grant : own_side) {
                    // The humans of this machine are named by its node, never as an endpoint.
                    const acc::Subject subject = grant.party == own_node
                                                     ? acc::Subject::node(grant.party)
                                                     : acc::Subject::sender_endpoint(grant.party);
                    const acc::AccessRuleEdit edit{code_redeem_allow(subject, grant.surfaces), grant.owner, false};
                    if (acc::access_rule_accept_notice(access, edit, false, false).kind ==
                        acc::AccessEditVerdict::Kind::Applied)
                        written.push_back(grant);
                }
                return !written.empty();
            });
            // The grants count as applied only if the save succeeded. A failure here does not undo
            // the redemption: applied stays empty and reach is reported as something other than
            // two-way.
            if (opened) applied = std::move(written);
        }
        // Reverse requests matter only while the way back is still closed. If a side was opened
        // above, no knock is filed. For a person *caller is empty, so the lines explain why
        // nothing was recorded.
        if (applied.empty())
            for (const auto& request : reverse) {
                auto recorded = reverse_request_record(store, request.owner, own_node, *caller, spent.surfaces, now);
                for (auto& line : recorded.lines)
                    reverse_lines.push_back(std::move(line));
            }
        // True whatever became of the reverse side, because the consumed mark must be saved in any
        // case.
        return true;
    });
    // The lambda never ran, so neither store was touched and saying that nothing was written is
    // accurate.
    if (!updated && !loaded) {
        redeem_err(fmt::format("KNOCK_DEGRADED: {}", updated.error()));
        redeem_err("KNOCK_UNCHANGED: nothing was written");
        return 1;
    }
    // Tested before the save result, since a refusal is a deliberate stop with its own lines and
    // must not be reported as a storage failure.
    if (!refusal.empty()) {
        for (const auto& line : refusal)
            redeem_err(line);
        return 1;
    }
    if (!updated) {
        // The rules stand; the code may still read as unspent here.
        redeem_err(fmt::format("KNOCK_FAIL: {}", updated.error()));
        return 1;
    }
    if (!consumed) return 1;

    // The notice is optional: an environment without this hook skips it. It is posted after the
    // lock is released, and a failure is a warning that leaves the result at 0.
    if (env.notice_post) {
        auto posted = env.notice_post(spent.target, label, fmt::format("your invite code was redeemed by {}", label));
        if (!posted)
            redeem_err(fmt::format("KNOCK_NOTICE_UNPRODUCED:{}: {} \u2014 the grant stands, {} was not notified",
                                   spent.target, knock_shown(posted.error()), spent.target));
    }
    redeem_out(fmt::format("redeemed \u2014 {} may now reach {}", label, spent.target));
    redeem_out(fmt::format("  granted: {}", surfaces_words(spent.surfaces)));
    if (spent.admit_node) redeem_out(admit_node_redeem_line());
    // The note classifies an endpoint. A person redeems as the node and has no endpoint id to file
    // it under, so it is reported as not recorded while the grant stays.
    if (spent.monic) {
        if (as_user)
            redeem_err(fmt::format("MONIC_NOT_AN_ENDPOINT: this came from a human at {}, which holds no endpoint id "
                                   "to classify \u2014 the grant stands, the note was not recorded",
                                   label));
        else
            redeem_monic_note(*spent.monic, label, now);
    }
    // One of three endings is printed: a side was opened, a reverse request was handled, or reach
    // is plainly one-way. The middle case also covers a request that could not be filed for a bare
    // terminal.
    if (!applied.empty()) {
        for (const auto& grant : applied)
            redeem_out(fmt::format("reach is TWO-way \u2014 {}'s own --send-receive opened their side to {}.",
                                   grant.owner, grant.party));
    } else if (!reverse_lines.empty()) {
        for (const auto& line : reverse_lines)
            redeem_out(line);
    } else {
        redeem_out(reach_one_way_line(spent.target));
    }
    return 0;
}

// Decides where a code is redeemed and carries out the remote case. The caller is classified
// first, so an unusable identity ends the command before the code is opened or sent anywhere.
int knock_redeem_command(std::string_view code, bool send_receive, const KnockWanEnv& env) {
    auto caller = caller_agent_classify(std::nullopt);
    if (!caller) {
        redeem_err(caller.error());
        return 1;
    }
    using R = wansend::SealedCodeRoute::Kind;
    const wansend::SealedCodeRoute route = env.code_route(code);
    switch (route.kind) {
        // A plain code goes on as typed, while a sealed one meant for this node goes on as the
        // inner code held in the route. Passing the sealed text to the local path would not match
        // a stored code.
        case R::NotSealed:
            return knock_redeem_local(code, send_receive, env);
        case R::ForThisNode:
            return knock_redeem_local(route.code, send_receive, env);
        case R::Unreadable:
            redeem_err("KNOCK_CODE_UNREADABLE: no subnet this machine belongs to can open that code \u2014 it was "
                       "sealed to a subnet you are not in, or it is not intact. Nothing about it can be told apart "
                       "from here");
            return 1;
        case R::NodeNotFound:
            redeem_err(fmt::format("KNOCK_CODE_NO_ROUTE: that code points at node {}\u2026 in {}, and no node by that "
                                   "key is known there yet. The machine that minted it has to be seen in the subnet "
                                   "before it can be reached",
                                   route.node_text, knock_shown(route.subnet)));
            return 1;
        case R::NodeAmbiguous:
            redeem_err(fmt::format("KNOCK_CODE_AMBIGUOUS: {}", knock_shown(route.text)));
            return 1;
        case R::Failed:
            redeem_err(fmt::format("KNOCK_REDEEM_FAILED: {}", knock_shown(route.text)));
            return 1;
        case R::ForNode:
            break;
    }

    // The owner of the side that may open is the agent's endpoint, or this node for a person. The
    // node id is looked up only when it is needed.
    const bool as_user = !caller->has_value();
    const std::string own_node = as_user ? env.local_node_id() : std::string();
    const std::string owner = as_user ? own_node : **caller;
    // Arming comes before presenting because the answer may be lost. If the record were made
    // afterwards, a redemption that succeeded there could leave no trace here of the wish to open
    // this side.
    if (send_receive) {
        bool ran = false;
        auto armed = kn::knock_store_update([&](kn::KnockStore& store) {
            ran = true;
            // Subject and surfaces are left empty, since neither is known until the other node
            // answers. The settling step supplies them from outcome.target and outcome.granted.
            kn::pre_auth_upsert(store, kn::MutualPreAuth{kn::PreAuthKey::Code, route.code,
                                                         kn::PreAuthSide::OpensOwnSide, owner, {}, {}, {}, false});
            return true;
        });
        // Either failure stops the command before the code leaves the machine, so a code is not
        // spent without the reach back that was asked for.
        if (!armed && !ran) {
            redeem_err(fmt::format("KNOCK_DEGRADED: {}", armed.error()));
            redeem_err("KNOCK_UNCHANGED: nothing was written");
            return 1;
        }
        if (!armed) {
            redeem_err(fmt::format("KNOCK_FAIL: the send-receive pre-authorization could not be recorded ({}) \u2014 "
                                   "nothing was presented, so the code is unspent",
                                   armed.error()));
            return 1;
        }
    }

    // No knock store update is open during this call, so a slow node does not hold up other
    // writers. A person is sent as an empty redeemer with as_user set.
    const auto outcome = env.redeem(route.node, route.code, as_user ? std::string_view() : **caller, as_user);
    using O = wansend::RedeemRemoteOutcome::Kind;

    // Settling the pre-authorisation: a grant opens this side, a refusal drops
    // it, and anything else leaves it for a later presentation of the code.
    bool two_way = false;
    if (send_receive && (outcome.kind == O::Redeemed || outcome.kind == O::Refused)) {
        std::vector<kn::PreAuthGrant> grants;
        bool opened = false;
        auto settled = kn::knock_store_update([&](kn::KnockStore& store) {
            opened = true;
            // The result of the withdrawal decides whether the store is saved. On this path grants
            // stays empty and two_way stays false.
            if (outcome.kind == O::Refused) return kn::pre_auth_withdraw(store, kn::PreAuthKey::Code, route.code);
            grants = kn::knock_consume_pre_auths(store, route.code, outcome.target, outcome.granted);
            return !grants.empty();
        });
        // Reported without returning: the other node has already given its verdict, and the user
        // still needs to hear it. With grants empty, reach is then described as one-way.
        if (!settled && !opened) {
            redeem_err(fmt::format("KNOCK_DEGRADED: {}", settled.error()));
            redeem_err("KNOCK_UNCHANGED: nothing was written");
        }
        // Only grants that open this machine's side may become rules here. They are written after
        // the knock store update has ended, unlike the nested write in the local path.
        std::erase_if(grants, [](const kn::PreAuthGrant& g) { return g.side != kn::PreAuthGrant::Side::OwnSide; });
        if (outcome.kind == O::Redeemed) two_way = reverse_rules_write(grants);
    }

    // Each outcome but Redeemed returns 1. NoVerdict and TimedOut do not touch the
    // pre-authorisation, so with --send-receive it stays armed.
    switch (outcome.kind) {
        case O::Refused:
            redeem_err("that code was not accepted (unknown, expired, already used, or too many attempts)");
            return 1;
        case O::NoVerdict:
            redeem_err(redeem_unconfirmed_text(node_short_display(outcome.node)));
            return 1;
        case O::TimedOut:
            redeem_err(redeem_peer_silent_text(node_short_display(outcome.node)));
            return 1;
        case O::Failed:
            redeem_err(fmt::format("KNOCK_REDEEM_FAILED: {}", knock_shown(outcome.text)));
            return 1;
        case O::Redeemed:
            break;
    }

    // Target and surface names come from another node's answer, so they go through knock_shown
    // before printing. The raw values are still the ones used for storing.
    const std::string target = knock_shown(outcome.target);
    for (const auto& line : redeem_success_lines(target, shown_all(outcome.granted), outcome.admit_node, two_way))
        redeem_out(line);
    // If this side has just been opened there is nothing left to ask, so the request is dropped.
    // Otherwise it is filed in an update of its own, and a failure there does not change the exit
    // status of 0.
    if (outcome.reverse_requested && !two_way) {
        bool ran = false;
        ReverseRequestLines recorded;
        auto saved = kn::knock_store_update([&](kn::KnockStore& store) {
            ran = true;
            recorded = reverse_request_record(store, outcome.target, outcome.node, *caller, outcome.granted, now_ms());
            // False for a bare terminal, where nothing was filed and there is nothing to save;
            // only the explaining lines remain.
            return recorded.recorded;
        });
        if (!ran) {
            redeem_err(fmt::format("KNOCK_REQUEST_UNSAVED: {} asked to reach you back and your knock inbox could not "
                                   "be read \u2014 your own grant STANDS; ask them to knock you if you want to open "
                                   "the way back",
                                   target));
        } else if (!saved) {
            redeem_err(fmt::format("KNOCK_REQUEST_UNSAVED: {} asked to reach you back and the request could not be "
                                   "stored \u2014 your own grant STANDS; ask them to knock you if you want to open the "
                                   "way back",
                                   target));
        } else {
            for (const auto& line : recorded.lines)
                redeem_out(line);
        }
    }
    return 0;
}

}  // namespace vyn::cli::knockcmd

namespace vyn::cli {

namespace {

// Resolves the two direction flags into one value before running the verb. If knock_directionality
// rejects them, its text is printed and run is not called, so a badly formed command touches no
// store and no other node. Both send and redeem pass through here.
int knock_directed_run(std::string_view verb, bool send_only, bool send_receive,
                       const std::function<int(bool)>& run) {
    auto mutual = knock_directionality(verb, send_only, send_receive);
    if (!mutual) {
        (void)proto::emit_line(mutual.error());
        return 1;
    }
    return run(*mutual);
}

}  // namespace

int knock_action::handle_send(const Send& send, const Invocation&) {
    return knock_directed_run("send", send.send_only, send.send_receive, [&](bool mutual) {
        // The request is filled by position, so these values must keep the order of the fields in
        // KnockSendRequest.
        return knockcmd::knock_send_command({send.target, send.surfaces, send.for_endpoint, mutual},
                                            knockcmd::knock_wan_env_of_process());
    });
}

// The parser marks only the code as required. That one of the two direction flags must be given is
// enforced later, in knock_directed_run, so neither flag is declared required here.
void knock_action::define_redeem(Command& cmd) {
    cmd
        // The code is a bearer secret: never repeated in a parse error.
        .arg(positional(&Redeem::code).required().secret().help("The code"))
        .arg(flag(&Redeem::send_only)
                 .help("Take the reach the code grants, and deliberately not the reverse. "
                       "Required unless you choose "
                       "--send-receive"))
        .arg(flag(&Redeem::send_receive)
                 .help("Also open YOUR OWN side to the code's target, armed against this "
                       "code before it is "
                       "presented and written only if the redemption is proven. A refusal "
                       "disarms it; no "
                       "answer leaves it armed"))
        .about("Present an invite code you were given");
}

// Hands on the resolved direction and not the raw flags, so the command works with a single
// send_receive value.
int knock_action::handle_redeem(const Redeem& redeem, const Invocation&) {
    return knock_directed_run("redeem", redeem.send_only, redeem.send_receive, [&](bool mutual) {
        return knockcmd::knock_redeem_command(redeem.code, mutual, knockcmd::knock_wan_env_of_process());
    });
}

}  // namespace vyn::cli
