/*
 * Handles redeeming knock codes and the pre-authorisations that wait on a code or a knock. A
 * redemption runs in stages: knock_code_redeem_check tests the code and yields a ticket,
 * knock_code_consume spends the code, and knock_grant_subjects plans the rules, which
 * planned_grant_rule_to_access converts into access rules. Pre-authorisations are stored open and
 * are later consumed, withdrawn or replaced; consumed ones stay in the store but no longer match.
 * Finished exchanges are recorded so that the same redeemer can be matched to its earlier result.
 * All functions work on a KnockStore in memory and leave saving to the caller.
 */
#include "vyn/policy/knock/knock_codes.hpp"

#include <algorithm>
#include <utility>

#include "vyn/policy/access/surfaces.hpp"
#include "vyn/policy/knock/knock_ops.hpp"

namespace vyn::policy::knock {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The shared test for an open pre-authorisation. The kind is compared too, so a knock and a code
// with the same id text do not match each other's entries.
bool waits_on(const MutualPreAuth& p, PreAuthKey kind, std::string_view key_id) {
    return !p.consumed && p.kind == kind && p.key_id == key_id;
}

}  // namespace

const std::string& redeemer_node(const Redeemer& redeemer) {
    return redeemer.node;
}

// Returns a reference into the redeemer, so it must not be kept from a temporary.
const std::string& redeemer_label(const Redeemer& redeemer) {
    return redeemer.kind == Redeemer::Kind::Endpoint ? redeemer.endpoint : redeemer.node;
}

// The result is always an Allow rule marked CodeRedeem, whatever the plan holds; the subject's
// kind decides whether its id is read as an endpoint or as a node.
access::AccessRule planned_grant_rule_to_access(const PlannedGrantRule& rule) {
    access::AccessRule out;
    out.subject = rule.subject.kind == GrantSubject::Kind::Endpoint
                      ? access::Subject::sender_endpoint(rule.subject.id)
                      : access::Subject::node(rule.subject.id);
    out.surfaces = rule.surfaces;
    out.origin = rule.origin;
    out.provenance = access::Provenance::CodeRedeem;
    out.decision = access::RuleDecision::Allow;
    return out;
}

// A sealed secret must have exactly its set length, while a legacy one has only a minimum. Hex
// digits of either case pass.
bool secret_is_well_formed(const KnockCode& code) {
    const bool length_fits = code.form == CodeForm::Sealed ? code.code.size() == sealed_secret_length
                                                           : code.code.size() >= legacy_secret_min_length;
    return length_fits && std::ranges::all_of(code.code, is_hex_digit);
}

// Tests a code without spending it, though an admitted attempt does add an arrival row to the
// store, even when the code then proves unknown. The store therefore has to be saved after a
// refusal too if the limit is to hold across loads.
std::expected<RedeemTicket, RedeemRefusal> knock_code_redeem_check(KnockStore& store, std::string_view code,
                                                                   std::string_view redeemer_label,
                                                                   std::string_view node, std::uint64_t now,
                                                                   std::size_t limit) {
    // The limit comes first, so that a machine guessing codes learns nothing
    // about them once it is past it.
    if (!knock_arrival_admit(store, node, now, limit)) return std::unexpected(RedeemRefusal::RateLimited);
    auto it = std::ranges::find_if(store.codes, [&](const KnockCode& c) { return c.code == code; });
    if (it == store.codes.end()) return std::unexpected(RedeemRefusal::UnknownCode);
    // Used is tested before expired, so a code that is both reports AlreadyUsed.
    if (it->consumed_by) return std::unexpected(RedeemRefusal::AlreadyUsed);
    // The expiry moment itself is too late: a code expiring at 1000 works at 999 and is refused at
    // 1000.
    if (now >= it->expires_ms) return std::unexpected(RedeemRefusal::Expired);
    return RedeemTicket{it->code, std::string(redeemer_label)};
}

// Spending succeeds once per code row. Of two tickets for the same single row, the second gets
// nullopt, and the caller must then grant nothing. The returned copy already carries consumed_by.
std::optional<KnockCode> knock_code_consume(KnockStore& store, const RedeemTicket& ticket) {
    // Tested again here: the ticket may come from a check on an older copy of the store.
    auto it = std::ranges::find_if(
        store.codes, [&](const KnockCode& c) { return c.code == ticket.code && !c.consumed_by; });
    if (it == store.codes.end()) return std::nullopt;
    it->consumed_by = ticket.redeemer;
    return *it;
}

// Splits the surfaces by whom they can be granted to. Suppose A binds a single sender and B does
// not: endpoint e on node n gets A for e and B for n, both with origin Any. Without an endpoint, n
// gets A with origin User and B with origin Any.
CodeGrantPlan knock_grant_subjects(const KnockCode& code, const Redeemer& redeemer) {
    CodeGrantPlan plan;
    plan.target = code.target;
    plan.admit_node = code.admit_node;
    plan.node_wide = code.tier == TargetTier::Node;
    const GrantSubject machine{GrantSubject::Kind::Node, redeemer.node};
    // A code that lists no surfaces gives one node rule with an empty surface list, and this
    // return keeps it away from the split below, which would produce no rule at all.
    if (code.surfaces.empty()) {
        plan.rules.push_back(PlannedGrantRule{machine, {}, access::OriginQualifier::Any});
        return plan;
    }
    std::vector<std::string> single_sender, rest;
    for (const std::string& surface : code.surfaces)
        (access::surface_binds_single_sender(surface) ? single_sender : rest).push_back(surface);
    if (!single_sender.empty()) {
        // Only a proven sender can be bound: an endpoint that presented itself,
        // or else the humans of the redeeming machine.
        if (redeemer.kind == Redeemer::Kind::Endpoint)
            plan.rules.push_back(
                PlannedGrantRule{GrantSubject{GrantSubject::Kind::Endpoint, redeemer.endpoint},
                                 std::move(single_sender), access::OriginQualifier::Any});
        else
            plan.rules.push_back(
                PlannedGrantRule{machine, std::move(single_sender), access::OriginQualifier::User});
    }
    if (!rest.empty())
        plan.rules.push_back(PlannedGrantRule{machine, std::move(rest), access::OriginQualifier::Any});
    return plan;
}

// Kind, key and owner identify an open entry, so a new one from the same owner replaces it even
// when its subject or surfaces differ. A consumed entry is left as it is and the new one is
// appended beside it.
void pre_auth_upsert(KnockStore& store, MutualPreAuth pre_auth) {
    auto it = std::ranges::find_if(store.pre_auths, [&](const MutualPreAuth& p) {
        return waits_on(p, pre_auth.kind, pre_auth.key_id) && p.owner == pre_auth.owner;
    });
    if (it != store.pre_auths.end())
        *it = std::move(pre_auth);
    else
        store.pre_auths.push_back(std::move(pre_auth));
}

// Returns a copy of the first open match in store order and leaves the entry open;
// pre_auth_consume_one picks by the same test and also marks it.
std::optional<MutualPreAuth> pre_auth_find_open(const KnockStore& store, PreAuthKey kind,
                                                std::string_view key_id) {
    auto it = std::ranges::find_if(store.pre_auths,
                                   [&](const MutualPreAuth& p) { return waits_on(p, kind, key_id); });
    if (it == store.pre_auths.end()) return std::nullopt;
    return *it;
}

std::optional<MutualPreAuth> pre_auth_consume_one(KnockStore& store, PreAuthKey kind,
                                                  std::string_view key_id) {
    auto it = std::ranges::find_if(store.pre_auths,
                                   [&](const MutualPreAuth& p) { return waits_on(p, kind, key_id); });
    if (it == store.pre_auths.end()) return std::nullopt;
    it->consumed = true;
    return *it;
}

// Removes the open entries of all owners under this key. Consumed ones stay as a record.
bool pre_auth_withdraw(KnockStore& store, PreAuthKey kind, std::string_view key_id) {
    return std::erase_if(store.pre_auths, [&](const MutualPreAuth& p) { return waits_on(p, kind, key_id); }) >
           0;
}

// Several owners may wait on one code, so the loop takes all open entries. With defaults q and
// {Y}, an entry with no subject or surfaces grants {Y} to q, while one naming p and {X} grants {X}
// to p. A second call for the same code returns an empty list.
std::vector<PreAuthGrant> knock_consume_pre_auths(KnockStore& store, std::string_view code,
                                                  std::string_view default_party,
                                                  const std::vector<std::string>& default_surfaces) {
    std::vector<PreAuthGrant> grants;
    for (MutualPreAuth& p : store.pre_auths) {
        if (!waits_on(p, PreAuthKey::Code, code)) continue;
        PreAuthGrant grant;
        grant.side = p.side == PreAuthSide::RequestsReverse ? PreAuthGrant::Side::Reverse
                                                            : PreAuthGrant::Side::OwnSide;
        grant.owner = p.owner;
        grant.party = p.subject.empty() ? std::string(default_party) : p.subject;
        grant.surfaces = p.surfaces.empty() ? default_surfaces : p.surfaces;
        grants.push_back(std::move(grant));
        // Marked last, so an entry is not used up before its grant has been stored in the list.
        p.consumed = true;
    }
    return grants;
}

// Besides the knock id, the answer must come from the node the entry expects and concern the same
// subject. A mismatch changes nothing and returns the default AnswerResult.
AnswerResult pre_auth_consume_answer(KnockStore& store, std::string_view knock_id, std::string_view subject,
                                     std::string_view answerer_node, bool approved) {
    auto it = std::ranges::find_if(store.pre_auths, [&](const MutualPreAuth& p) {
        // An entry that names no answering node can never match, not even when answerer_node is
        // empty too.
        return waits_on(p, PreAuthKey::Knock, knock_id) && !p.answerer_node.empty() &&
               p.answerer_node == answerer_node && p.subject == subject;
    });
    if (it == store.pre_auths.end()) return AnswerResult{};
    if (!approved) {
        // A denial removes the entry instead of marking it consumed. The iterator is invalid
        // afterwards, so the result carries no fields from it.
        store.pre_auths.erase(it);
        return AnswerResult{AnswerResult::Kind::Withdrawn, {}, {}, {}};
    }
    it->consumed = true;
    return AnswerResult{AnswerResult::Kind::Granted, it->owner, it->subject, it->surfaces};
}

void consumed_exchange_record(KnockStore& store, ConsumedExchange exchange) {
    store.consumed_exchanges.push_back(std::move(exchange));
}

// Requires the code to be present and spent as well as a recorded exchange equal in all four
// parts. Once the code row is gone from the store, its exchanges are no longer found.
std::optional<ConsumedExchange> consumed_exchange_find(const KnockStore& store, std::string_view code,
                                                       std::string_view rec_id, std::string_view redeemer,
                                                       std::string_view origin_node) {
    auto spent = std::ranges::find_if(store.codes, [&](const KnockCode& c) { return c.code == code; });
    if (spent == store.codes.end() || !spent->consumed_by) return std::nullopt;
    auto it = std::ranges::find_if(store.consumed_exchanges, [&](const ConsumedExchange& e) {
        return e.code == code && e.rec_id == rec_id && e.redeemer == redeemer && e.origin_node == origin_node;
    });
    if (it == store.consumed_exchanges.end()) return std::nullopt;
    return *it;
}

}  // namespace vyn::policy::knock
