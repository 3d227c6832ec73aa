// `vyn knock approve`: turns what a pending knock asked for (or less) into
// access rules on its target, settles the knock, and tells the knocker and
// the knocker's node. The knock store stays locked from the lookup until the
// knock is settled, and the access policy is changed inside that, in one
// locked update of its own: a second approval of the same knock waits, then
// finds it answered, and a refusal changes neither store.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iostream>

#include "vyn/cli/groups/knock.hpp"
#include "vyn/cli/handlers/knock/shared.hpp"
#include "vyn/cli/handlers/knock/verbs.hpp"
#include "vyn/cli/wansend/members.hpp"
#include "vyn/msg/notif/knock_notice.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/surfaces.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/monic/monic_store.hpp"

namespace vyn::cli::knockcmd {

namespace {

namespace access = policy::access;
namespace kn = policy::knock;

// The write result is dropped here and in approve_err, so a failed write does not change the exit
// code.
void approve_out(std::string_view line) {
    (void)proto::emit_line(std::cout, line);
}

void approve_err(std::string_view line) {
    (void)proto::emit_line(line);
}

// Names pass through knock_shown one by one before joining, since the result ends up in printed
// outcomes. Two surfaces a and b give "a, b".
std::string words_of(const std::vector<std::string>& surfaces) {
    std::vector<std::string> shown;
    for (const auto& s : surfaces)
        shown.push_back(knock_shown(s));
    return fmt::format("{}", fmt::join(shown, ", "));
}

// The open pre-authorisation a knocker on this node left when it knocked
// with --send-receive: keyed by this knock, owned by the knocker, waiting on
// no other node. A knock filed by another node can carry any id, so a
// pre-authorisation is never matched on the id alone.
kn::MutualPreAuth* own_pre_auth(kn::KnockStore& store, const kn::Knock& knock) {
    // The result points into store.pre_auths, so it is good only until that vector changes.
    // Consumed entries are passed over, which lets a pre-authorisation open the reverse once.
    auto it = std::ranges::find_if(store.pre_auths, [&](const kn::MutualPreAuth& p) {
        return p.kind == kn::PreAuthKey::Knock && p.key_id == knock.id && !p.consumed && p.owner == knock.knocker &&
               p.answerer_node.empty();
    });
    return it == store.pre_auths.end() ? nullptr : &*it;
}

// The approval's own outcome once the stores are settled.
struct Settled {
    // A copy, because the reporting after the update can no longer use the store's own record.
    kn::Knock knock;
    kn::ApprovalOutcome outcome;
    // Why a rule was left pending. If several were, the last one's text remains.
    std::optional<std::string> reason;
    // Set only once the reverse rule is stored and its pre-authorisation is marked consumed.
    bool two_way = false;
};

}  // namespace

// Splits the grant by how narrowly it can be tied to the knocker, giving at most two rules. With a
// a single-sender surface and b not, a grant of a and b yields one rule on the knocker's own
// subject for a and one on the knocker's node for b. An empty grant means every surface and yields
// one node rule with an empty list.
std::vector<GrantRule> knock_grant_rules(const kn::Knock& knock, const std::vector<std::string>& grant) {
    std::vector<std::string> single;
    std::vector<std::string> rest;
    for (const auto& s : grant)
        (single_sender_surface(s) ? single : rest).push_back(s);
    std::vector<GrantRule> rules;
    auto allow = [](access::Subject subject, std::vector<std::string> surfaces, access::OriginQualifier origin) {
        access::AccessRule rule;
        rule.subject = std::move(subject);
        rule.surfaces = std::move(surfaces);
        rule.origin = origin;
        rule.provenance = access::Provenance::KnockApprove;
        rule.decision = access::RuleDecision::Allow;
        return rule;
    };
    // The origin comes with the subject from knock_rule_subject, so the two must be taken
    // together; the node rules below accept any origin.
    if (!single.empty()) {
        const RuleSubject subject = knock_rule_subject(knock);
        rules.push_back({allow(subject.subject, single, subject.origin), words_of(single)});
    }
    // Tests grant and not rest: a grant of single-sender surfaces alone also leaves rest empty,
    // and a node rule with an empty list would open every surface to the whole machine.
    if (grant.empty())
        rules.push_back({allow(knocker_node_subject(knock), {}, access::OriginQualifier::Any), "every surface"});
    else if (!rest.empty())
        rules.push_back({allow(knocker_node_subject(knock), rest, access::OriginQualifier::Any), words_of(rest)});
    return rules;
}

// Returns the id the note will be filed under, or the line to print. The text can say that the
// grant stands because approve_note asks only after something was granted.
std::expected<std::string, std::string> monic_peer_check(std::string_view knocker, bool as_user) {
    if (as_user)
        return std::unexpected(fmt::format(
            "MONIC_NOT_AN_ENDPOINT: this came from a human at {}, which holds no endpoint id to classify \u2014 the "
            "grant stands, the note was not recorded",
            knock_shown(knocker)));
    return std::string(knocker);
}

// Falls back to the help command when no update command can be built for this peer.
std::string monic_replace_command_text(std::string_view peer) {
    return store::monic_update_command(peer, "<instruction>").value_or("vyn endpoint monic update --help");
}

// An empty list stands for every surface and has to be spelled ALL. Names are joined by a bare
// comma so the list stays one shell argument: a and b give "--surfaces a,b".
std::string knock_back_command_text(std::string_view knocker, const std::vector<std::string>& surfaces) {
    const std::string list = surfaces.empty() ? std::string("ALL") : fmt::format("{}", fmt::join(surfaces, ","));
    return fmt::format("vyn knock send {} --surfaces {} --send-only", knocker, list);
}

// requested is what the original knock asked for, offered again as the surfaces of a knock in the
// other direction.
std::vector<std::string> reach_direction_lines(bool two_way, std::string_view knocker, std::string_view target,
                                               const std::vector<std::string>& requested) {
    if (two_way)
        return {fmt::format("reach is now TWO-way \u2014 they pre-authorized the reverse when they knocked, so {} "
                            "may reach {} as well.",
                            target, knocker)};
    return {fmt::format("reach is now ONE-directional: {} can reach {}, not the other way.", knocker, target),
            fmt::format("  to open the reverse: {}", knock_back_command_text(knocker, requested))};
}

std::string reverse_opened_line(std::string_view knocker) {
    return fmt::format(
        "reach is TWO-way \u2014 {} had pre-authorized the reverse when they knocked, and their node has now opened it.",
        knocker);
}

// Worded so that nobody approves again: the grant is already stored, and only the other machine's
// side is in doubt.
std::string answer_receipt_undelivered_text(std::string_view knocker, const AnswerResult& result) {
    std::string reason;
    // No answer and a timeout both leave the other node's state unknown, so neither text claims
    // that the receipt was rejected. Other kinds supply their own text.
    switch (result.kind) {
        case AnswerResult::Kind::NoAnswer:
            reason = fmt::format("{} gave no answer, so nothing is known", node_short_display(result.node));
            break;
        case AnswerResult::Kind::TimedOut:
            reason = fmt::format(
                "{} took the receipt and answered nothing within the reply budget, so nothing is known \u2014 that "
                "node may be wedged or overloaded",
                node_short_display(result.node));
            break;
        default:
            reason = result.text;
            break;
    }
    return fmt::format(
        "ANSWER_RECEIPT_UNDELIVERED: your answer STANDS and is written \u2014 only the receipt to {}'s machine did not "
        "arrive ({}). If they knocked with --send-receive, their side stays unopened until they knock again",
        knocker, knock_shown(reason));
}

// Sets the two outgoing calls only; answerer and local_node_id keep what ApproveEnv starts with.
ApproveEnv approve_env_of_process() {
    ApproveEnv env;
    env.notice_post = [](std::string_view knocker, std::string_view target, std::string_view node,
                         std::string_view text) {
        // An empty node name becomes no hint at all, not a hint with an empty name.
        std::optional<std::string> hint;
        if (!node.empty()) hint = std::string(node);
        return msg::knock_notice_post(knocker, target, hint, std::nullopt, text, net::notif::notif_hooks_default());
    };
    env.answer_send = [](std::string_view node, std::string_view id, std::string_view answerer, bool granted) {
        auto home = store::home_dir();
        // A missing home turns into a Failed result, so the command reports an undelivered receipt
        // and the approval is unaffected.
        if (!home) return AnswerResult{AnswerResult::Kind::Failed, {}, home.error().text()};
        const auto sent = wansend::knock_answer_remote(*home, node, id, answerer, granted);
        using K = wansend::AnswerRemoteOutcome::Kind;
        // Failed leaves the switch for the return below, the one remote outcome that passes on a
        // text in place of a node.
        switch (sent.kind) {
            case K::Applied:
                return AnswerResult{AnswerResult::Kind::Applied, sent.node, {}};
            case K::Ignored:
                return AnswerResult{AnswerResult::Kind::Ignored, sent.node, {}};
            case K::NoVerdict:
                return AnswerResult{AnswerResult::Kind::NoAnswer, sent.node, {}};
            case K::TimedOut:
                return AnswerResult{AnswerResult::Kind::TimedOut, sent.node, {}};
            case K::Failed:
                break;
        }
        return AnswerResult{AnswerResult::Kind::Failed, {}, sent.text};
    };
    return env;
}

namespace {

// Returns nothing because the access rules are stored by now: a note that cannot be kept is
// reported but never changes the result of the approval.
void monic_impart(std::string_view owner, std::string_view peer, const std::string& text, std::uint64_t now) {
    auto context = store::context_store_open_tracked();
    if (!context) {
        approve_err(fmt::format("MONIC_IMPART_FAIL:{}: context store: {} (the grant stands)", owner,
                                context.error().text()));
        return;
    }
    auto noted = store::monic_upsert(*context, owner, peer, text, now);
    if (!noted) {
        approve_err(fmt::format("MONIC_IMPART_FAIL:{}: {}: {} (the grant stands)", owner, knock_shown(peer),
                                noted.error().text()));
        return;
    }
    // An empty optional means the note was written. A value is the note already held, which was
    // left in place and is shown with the command to replace it.
    if (!*noted) {
        approve_out(fmt::format("noted about {}, in {}'s own mind: {}", peer, owner, text));
        return;
    }
    approve_out(fmt::format("{} already holds a note about {}: {} \u2014 KEPT (a standing judgement outranks one "
                            "arriving with a grant)",
                            owner, peer, knock_shown(**noted)));
    approve_out(fmt::format("  to replace it: {}", monic_replace_command_text(peer)));
}

// Called whenever a note was given, even if nothing was granted, so the user learns that it was
// not recorded.
void approve_note(const Settled& s, const KnockAnswerer& answerer, const std::string& text, std::uint64_t now) {
    const kn::Knock& knock = s.knock;
    if (s.outcome.kind == kn::ApprovalOutcome::Kind::NotApproved) {
        approve_out(fmt::format("nothing was granted, so no note was recorded about {}.", knock_shown(knock.knocker)));
        return;
    }
    // An endpoint knock puts the note in the target's mind, whoever answered. For other knocks it
    // goes to the answering endpoint, and a person answering leaves the owner unset.
    std::optional<std::string> owner;
    if (knock.tier == kn::TargetTier::Endpoint)
        owner = knock.target;
    else if (!answerer.person && answerer.endpoint)
        owner = answerer.endpoint;
    // Comes before the owner test, so a human knocker is given as the reason even when there is no
    // owner either.
    auto peer = monic_peer_check(knock.knocker, knock.as_user);
    if (!peer) {
        approve_err(peer.error());
        return;
    }
    if (!owner) {
        approve_err("MONIC_NO_MIND: this node-tier knock was answered from a bare terminal, which holds no mind for "
                    "the note \u2014 the grant stands");
        return;
    }
    monic_impart(*owner, *peer, text, now);
}

}  // namespace

// Decides and stores inside the two nested updates, then reports, records the note, posts the
// notice and sends the receipt once they have finished. It returns 0 if at least one rule was
// applied, even when another is pending. Trouble with the note, notice or receipt is printed but
// leaves the exit code alone.
int knock_approve_command(const ApproveRequest& request, const ApproveEnv& env) {
    // The grant must be named outright; leaving out both options is not read as consent to
    // everything that was asked.
    if (!request.surfaces && !request.approve_requested) {
        approve_err("KNOCK_NAME_THE_GRANT: say what you are granting \u2014 --approve-requested to grant what was "
                    "asked, or --surfaces <S1,S2> to grant less");
        return 1;
    }
    const KnockAnswerer answerer = env.answerer();
    // The engine room answers what an endpoint may not widen to: it holds the
    // same standing as a person at this machine.
    const bool authority = answerer.person || answerer_is_engine_room(answerer);
    // One reading of the clock serves both the expiry test and the note.
    const std::uint64_t now = now_ms();

    // Shows whether the callback ran, which tells a store that could not be opened from one that
    // could not be saved. access_ran does the same for the access store.
    bool loaded = false;
    bool access_ran = false;
    std::vector<std::string> refusal;  // lines for standard error; the command fails with them
    Settled settled;
    // The callback returns true only if the knock was settled or a pre-authorisation consumed.
    // Refusals return false and leave their lines in refusal.
    auto updated = kn::knock_store_update([&](kn::KnockStore& store) {
        loaded = true;
        kn::Knock* found = kn::knock_find_answerable(store, request.id, now);
        if (!found) {
            refusal.push_back(fmt::format("KNOCK_NOT_ANSWERABLE: {} is not a pending, unexpired knock (an expired "
                                          "knock cannot be approved even if a listing still showed it)",
                                          knock_shown(request.id)));
            return false;
        }
        // Decisions use this copy, while found stays the handle for settling the stored knock in
        // place.
        const kn::Knock knock = *found;
        if (auto refused = knock_answer_refusal(knock, answerer)) {
            refusal.push_back(*refused);
            return false;
        }
        // Starts as exactly what was asked, which is also the result of --approve-requested. An
        // empty list stands for every surface.
        std::vector<std::string> grant = knock.surfaces;
        if (request.surfaces) {
            auto parsed = knock_surfaces_parse(*request.surfaces);
            if (!parsed) {
                refusal.push_back(parsed.error());
                return false;
            }
            // ALL grants what was asked: against a knock that named its
            // surfaces it may never become every surface.
            if (!parsed->empty() || knock.surfaces.empty()) grant = std::move(*parsed);
        }
        // A knock without named surfaces asked for all of them, so whatever is named is narrower
        // and needs no test. If it asked for a and b, then A passes because case is ignored, while
        // c refuses the whole approval, including any valid names beside it.
        if (!knock.surfaces.empty()) {
            for (const auto& s : grant) {
                const bool asked = std::ranges::any_of(
                    knock.surfaces, [&](const std::string& r) { return access::ascii_iequal(r, s); });
                if (!asked) {
                    refusal.push_back(fmt::format("KNOCK_NOT_REQUESTED: {} was not asked for. An approval may "
                                                  "narrow what was requested, never widen it",
                                                  s));
                    return false;
                }
            }
        }
        const std::vector<GrantRule> rules = knock_grant_rules(knock, grant);

        std::vector<std::string> granted;
        std::vector<std::string> pending;
        bool reverse_written = false;
        auto written = access::access_store_update([&](access::AccessStore& policy) {
            access_ran = true;
            // Whatever the callback collects is cleared first, so running it again would not count
            // a rule twice.
            granted.clear();
            pending.clear();
            settled.reason.reset();
            reverse_written = false;
            // Rules are judged one by one, so the single-sender rule may be applied while the node
            // rule stays pending. That gives a partial approval, not a refusal.
            for (const auto& r : rules) {
                const auto verdict = access::access_rule_accept_notice(
                    policy, access::AccessRuleEdit{r.rule, knock.target, false}, authority, request.admit_node);
                if (verdict.kind == access::AccessEditVerdict::Kind::Applied) {
                    granted.push_back(r.words);
                } else {
                    pending.push_back(r.words);
                    settled.reason = knock_shown(verdict.text());
                }
            }
            // Worked out after the rules were tried, and used only to name who could approve the
            // pending ones.
            const ApprovalNeed need = knock_approve_resolve(policy, knock, grant, authority);
            const std::string who = need.kind == ApprovalNeed::Kind::AdmitNode
                                        ? std::string("an approval carrying --admit-node")
                                        : std::string("the engine room");
            settled.outcome = kn::approval_outcome_new(granted, pending, who);
            // Leaving here keeps the reverse closed: a pre-authorisation counts only if the
            // forward direction was granted at least in part.
            if (settled.outcome.kind == kn::ApprovalOutcome::Kind::NotApproved) return false;
            // Opens the other direction. If K knocked on T, this rule lets T reach K on the
            // surfaces K listed in its pre-authorisation.
            if (const kn::MutualPreAuth* pre = own_pre_auth(store, knock)) {
                access::AccessRule reverse;
                reverse.subject = access::Subject::sender_endpoint(knock.target);
                reverse.surfaces = pre->surfaces;
                reverse.origin = access::OriginQualifier::Any;
                reverse.provenance = access::Provenance::KnockApprove;
                reverse.decision = access::RuleDecision::Allow;
                // Authority is passed as true, whoever is answering, because the owner agreed to
                // this rule when it knocked. Node admission is not confirmed, so
                // request.admit_node has no effect here.
                const auto verdict = access::access_rule_accept_notice(
                    policy, access::AccessRuleEdit{reverse, pre->owner, false}, true, false);
                reverse_written = verdict.kind == access::AccessEditVerdict::Kind::Applied;
            }
            return true;
        });
        if (!written) {
            // If the callback never ran, no rule was even tried, and the message can say that
            // nothing was granted. Otherwise the failure came after the rules had been worked out.
            if (!access_ran) {
                refusal.push_back(fmt::format("ACCESS_DEGRADED: {}", written.error()));
                refusal.push_back(fmt::format("KNOCK_STILL_PENDING: nothing was granted and {} is untouched",
                                              knock_shown(knock.id)));
            } else {
                refusal.push_back(fmt::format("ACCESS_FAIL: {}", written.error()));
                refusal.push_back(fmt::format("KNOCK_STILL_PENDING: {} is untouched", knock_shown(knock.id)));
            }
            return false;
        }
        // Filled before the next return, since the report below needs the names even when nothing
        // was approved.
        settled.knock = knock;
        // With no rule applied the knock is not settled, so it can still be answered by someone
        // with the standing to do so.
        if (settled.outcome.kind == kn::ApprovalOutcome::Kind::NotApproved) return false;
        bool changed = kn::knock_settle_approval(*found, settled.outcome);
        // Consumed only after the access update has succeeded. If that update fails, or the
        // reverse rule was not applied, the pre-authorisation stays open.
        if (reverse_written) {
            if (kn::MutualPreAuth* pre = own_pre_auth(store, knock)) {
                pre->consumed = true;
                settled.two_way = true;
                changed = true;
            }
        }
        return changed;
    });
    if (!updated) {
        if (!loaded) {
            approve_err(fmt::format("KNOCK_DEGRADED: {}", updated.error()));
            approve_err("KNOCK_UNCHANGED: nothing was written");
        } else {
            // Only the save after the access rules were written can fail here:
            // they stand, and the knock stays pending.
            approve_err(fmt::format("KNOCK_FAIL: {}", updated.error()));
        }
        return 1;
    }
    // A refusal is not an error of the store update, so it has to be checked separately, and
    // before settled is read: on these paths settled may be unfilled.
    if (!refusal.empty()) {
        for (const auto& line : refusal)
            approve_err(line);
        return 1;
    }

    const kn::Knock& knock = settled.knock;
    // True for a partial approval too, so the knocker is told as soon as one rule has been
    // applied.
    const bool granted_any = settled.outcome.kind != kn::ApprovalOutcome::Kind::NotApproved;
    const std::string knocker = knock_shown(knock.knocker);
    const std::string target = knock_shown(knock.target);
    const std::string outcome_text = kn::approval_outcome_text(settled.outcome);
    approve_out(outcome_text);
    if (settled.reason) approve_out(fmt::format("  why: {}", *settled.reason));
    if (request.monic) approve_note(settled, answerer, *request.monic, now);
    if (granted_any) {
        for (const auto& line : reach_direction_lines(settled.two_way, knocker, target, knock.surfaces))
            approve_out(knock_shown(line));
        // Gets the stored names, not the display forms, because they address the notice. The node
        // matters only for a knocker elsewhere.
        auto posted = env.notice_post(knock.knocker, knock.target, knock.knocker_node,
                                      fmt::format("{} approved your knock: {}", knock.target, outcome_text));
        if (!posted)
            approve_err(fmt::format("KNOCK_NOTICE_UNPRODUCED:{}: {} \u2014 the grant stands, {} was not notified",
                                    knocker, knock_shown(posted.error()), knocker));
        // The receipt only records when the knocker was told; failing to keep it loses nothing.
        (void)kn::knock_store_update([&](kn::KnockStore& store) {
            // Reads the clock again, so the receipt carries a time after the notice was posted and
            // not the time of the approval.
            return kn::knock_set_receipt(store, knock.id, now_ms()) != nullptr;
        });
    }
    // A knock with no node, or with this node's own id, is local: its pre-authorisation was
    // handled in the store above and no other machine has to hear of it.
    if (!knock.knocker_node.empty() && knock.knocker_node != env.local_node_id()) {
        const AnswerResult sent = env.answer_send(knock.knocker_node, knock.id, knock.target, granted_any);
        switch (sent.kind) {
            // Applied means the knocker's node opened its side, so the earlier one-directional
            // line is followed by this correction. Ignored prints nothing.
            case AnswerResult::Kind::Applied:
                if (granted_any) approve_out(reverse_opened_line(knocker));
                break;
            case AnswerResult::Kind::Ignored:
                break;
            // Covers no answer, timeout and failure. The grant is already stored, so this is a
            // message and not an error exit.
            default:
                approve_err(answer_receipt_undelivered_text(knocker, sent));
                break;
        }
    }
    return granted_any ? 0 : 1;
}

}  // namespace vyn::cli::knockcmd

namespace vyn::cli {

// The parser rejects --surfaces together with --approve-requested, but accepts neither being
// given; knock_approve_command refuses that case itself.
void knock_action::define_approve(Command& cmd) {
    cmd.arg(positional(&Approve::id).required().help("The knock id, as shown by `vyn knock list`"))
        .arg(option(&Approve::surfaces)
                 .value_name("S1,S2")
                 .help("Grant exactly these surfaces (comma list). Omit with --approve-requested to "
                       "grant "
                       "what was asked for. Case is ignored; an unrecognised name is refused and the "
                       "known "
                       "ones are listed"))
        .arg(flag(&Approve::approve_requested)
                 .conflicts_with(&Approve::surfaces)
                 .help("Grant precisely what the knock requested"))
        .arg(flag(&Approve::admit_node)
                 .help("Confirm a grant that admits the knocker's whole machine — needed when "
                       "a requested surface carries no proven sender"))
        .arg(option(&Approve::monic)
                 .value_name("MESSAGE")
                 .help("Record a standing note about the knocker in your own mind, imparted when the "
                       "approval lands. A note you already hold about them wins — it is kept and named "
                       "rather than replaced"))
        .about("Approve a waiting knock");
}

// The request is filled by position. approve_requested and admit_node sit side by side and are
// both flags, so swapping them would compile and confuse the grant with the node admission.
int knock_action::handle_approve(const Approve& approve, const Invocation&) {
    return knockcmd::knock_approve_command(
        {approve.id, approve.surfaces, approve.approve_requested, approve.admit_node, approve.monic},
        knockcmd::approve_env_of_process());
}

}  // namespace vyn::cli
