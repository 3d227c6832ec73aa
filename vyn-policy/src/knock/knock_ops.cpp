/*
 * Creates knocks, files them in the store, and follows them through expiry, receipt and approval.
 * A knock is built by knock_new, optionally marked as outbound, and stored by knock_store_upsert;
 * the inbox and lookup functions then pick out those that can still be answered here. An answer is
 * summed up as an ApprovalOutcome, and only a full approval settles the knock. Expiry is judged
 * against the time passed in, so lookups are right even before knock_expire_pending has run.
 * Functions returning Knock* point into the store's vector.
 */
#include "vyn/policy/knock/knock_ops.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyn/proto/limits.hpp"

namespace vyn::policy::knock {

namespace {

// A knock with a target node has been sent to another node and so is not answerable here. The
// clock is checked as well as the state, because a knock past its deadline stays Pending until
// knock_expire_pending runs.
bool is_pending_answerable(const Knock& k, std::uint64_t now) {
    return k.state == KnockState::Pending && !knock_is_expired(k, now) && !knock_has_target_node(k);
}

}  // namespace

Knock knock_new(std::string id, std::string knocker, std::string knocker_node, std::string target,
                TargetTier tier, std::vector<std::string> surfaces, bool mutual, bool as_user,
                std::uint64_t now) {
    Knock k;
    k.id = std::move(id);
    k.knocker = std::move(knocker);
    k.knocker_node = std::move(knocker_node);
    k.target = std::move(target);
    k.tier = tier;
    k.surfaces = std::move(surfaces);
    k.mutual = mutual;
    k.as_user = as_user;
    k.created_ms = now;
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    // Clamps instead of overflowing: with now one past last - knock_lifetime_ms the sum would wrap
    // to 0, and the knock would count as expired from the start.
    k.expires_ms = now > last - knock_lifetime_ms ? last : now + knock_lifetime_ms;
    return k;
}

Knock knock_new_redeem_request(std::string id, std::string knocker, std::string knocker_node,
                               std::string target, std::vector<std::string> surfaces, std::uint64_t now) {
    Knock k = knock_new(std::move(id), std::move(knocker), std::move(knocker_node), std::move(target),
                        TargetTier::Endpoint, std::move(surfaces), false, false, now);
    k.provenance = KnockProvenance::RedeemMutualRequest;
    return k;
}

Knock knock_mark_outbound(Knock knock) {
    knock.outbound = true;
    return knock;
}

// Setting the node here is what lets knock_find_outbound match the knock later;
// knock_mark_outbound alone leaves target_node unset.
Knock knock_mark_sent_to_node(Knock knock, std::string node) {
    knock.outbound = true;
    knock.target_node = std::move(node);
    return knock;
}

// Returns true when a pending knock was replaced. Tier and surfaces are not compared, so asking
// again for other surfaces replaces the earlier request, and its id goes with it. Inbound and
// outbound copies of the same request are kept apart, and answered or expired knocks are never
// overwritten. An append may move the vector, which invalidates Knock pointers obtained earlier.
bool knock_store_upsert(KnockStore& store, Knock knock) {
    auto same_filing = [&](const Knock& k) {
        return k.state == KnockState::Pending && k.knocker == knock.knocker &&
               k.knocker_node == knock.knocker_node && k.target == knock.target &&
               k.outbound == knock.outbound;
    };
    if (auto it = std::ranges::find_if(store.knocks, same_filing); it != store.knocks.end()) {
        *it = std::move(knock);
        return true;
    }
    store.knocks.push_back(std::move(knock));
    return false;
}

// A sliding window per node. With a limit of 3 and three rows still in the window, the fourth
// arrival is refused; it is not recorded, so repeated refusals do not prolong the wait. A limit of
// 0 refuses everything.
bool knock_arrival_admit(KnockStore& store, std::string_view node, std::uint64_t now, std::size_t limit) {
    const auto window = static_cast<std::uint64_t>(proto::limits::knock_arrival_window.count());
    std::erase_if(store.arrivals, [&](const ArrivalRow& row) {
        // When the clock has stepped back, a row's time may lie ahead of now. Plain unsigned
        // subtraction would wrap to a huge age and drop the row; age 0 keeps it counting.
        const std::uint64_t age = now > row.ts_ms ? now - row.ts_ms : 0;
        return age >= window;
    });
    const auto count = static_cast<std::size_t>(
        std::ranges::count_if(store.arrivals, [&](const ArrivalRow& row) { return row.node == node; }));
    if (count >= limit) return false;
    store.arrivals.push_back(ArrivalRow{std::string(node), now});
    return true;
}

// Returns how many knocks changed state, so 0 tells the caller that the store is as it was.
// Outbound knocks expire here as well.
std::size_t knock_expire_pending(KnockStore& store, std::uint64_t now) {
    std::size_t moved = 0;
    for (Knock& k : store.knocks) {
        if (k.state == KnockState::Pending && knock_is_expired(k, now)) {
            k.state = KnockState::Expired;
            ++moved;
        }
    }
    return moved;
}

bool knock_is_expired(const Knock& knock, std::uint64_t now) {
    return now >= knock.expires_ms;
}

bool knock_has_target_node(const Knock& knock) {
    return knock.target_node.has_value();
}

// Node-tier knocks go to the engine room whatever their target says, while endpoint-tier ones need
// an exact target match. The result holds copies, so changes to it do not reach the store.
std::vector<Knock> knock_inbox(const KnockStore& store, std::string_view endpoint, bool is_engine_room,
                               std::uint64_t now) {
    std::vector<Knock> inbox;
    for (const Knock& k : store.knocks) {
        if (!is_pending_answerable(k, now)) continue;
        const bool addressed = k.tier == TargetTier::Node ? is_engine_room : k.target == endpoint;
        if (addressed) inbox.push_back(k);
    }
    return inbox;
}

// Returns null for an unknown id and equally for a knock that is settled, expired or sent to
// another node. The pointer is valid only until the store's knocks are next added to or removed.
Knock* knock_find_answerable(KnockStore& store, std::string_view id, std::uint64_t now) {
    auto it = std::ranges::find_if(
        store.knocks, [&](const Knock& k) { return k.id == id && is_pending_answerable(k, now); });
    return it == store.knocks.end() ? nullptr : &*it;
}

// State and expiry are not tested, so a receipt may arrive after the answer. A later receipt
// overwrites an earlier time.
Knock* knock_set_receipt(KnockStore& store, std::string_view id, std::uint64_t ts) {
    auto it = std::ranges::find_if(store.knocks, [&](const Knock& k) { return k.id == id; });
    if (it == store.knocks.end()) return nullptr;
    it->receipt_ms = ts;
    return &*it;
}

// The id alone is not enough: target and node must also agree with what was sent, so a reply
// naming another target or node finds nothing.
Knock* knock_find_outbound(KnockStore& store, std::string_view id, std::string_view target,
                           std::string_view target_node) {
    auto it = std::ranges::find_if(store.knocks, [&](const Knock& k) {
        return k.id == id && k.outbound && k.target == target && k.target_node &&
               *k.target_node == target_node;
    });
    return it == store.knocks.end() ? nullptr : &*it;
}

ApprovalOutcome approval_outcome_new(std::vector<std::string> granted, std::vector<std::string> pending,
                                     std::string answerer) {
    ApprovalOutcome out;
    // Tested first, so with both lists empty the outcome is NotApproved, not Approved. For a full
    // approval the answerer is dropped, as nothing is left for anyone to answer.
    if (granted.empty()) {
        out.kind = ApprovalOutcome::Kind::NotApproved;
        out.pending = std::move(pending);
        out.answerer = std::move(answerer);
    } else if (pending.empty()) {
        out.kind = ApprovalOutcome::Kind::Approved;
        out.granted = std::move(granted);
    } else {
        out.kind = ApprovalOutcome::Kind::Partial;
        out.granted = std::move(granted);
        out.pending = std::move(pending);
        out.answerer = std::move(answerer);
    }
    return out;
}

bool approval_outcome_not_full(const ApprovalOutcome& outcome) {
    return outcome.kind != ApprovalOutcome::Kind::Approved;
}

// With a granted, b pending and answerer x, the text reads "PARTIALLY approved — granted a; b
// still pending, which only x can answer".
std::string approval_outcome_text(const ApprovalOutcome& outcome) {
    switch (outcome.kind) {
        case ApprovalOutcome::Kind::Approved:
            return fmt::format("approved — granted {}", fmt::join(outcome.granted, ", "));
        case ApprovalOutcome::Kind::Partial:
            return fmt::format("PARTIALLY approved — granted {}; {} still pending, which only {} can answer",
                               fmt::join(outcome.granted, ", "), fmt::join(outcome.pending, ", "),
                               outcome.answerer);
        case ApprovalOutcome::Kind::NotApproved:
            // Leaves the switch for the return below, which gives the function a result on each
            // path.
            break;
    }
    return fmt::format("not approved — {} stays pending, which only {} can answer",
                       fmt::join(outcome.pending, ", "), outcome.answerer);
}

// A partial approval leaves the knock Pending, so the remaining surfaces can still be answered. A
// second call on a settled knock returns false and keeps the first answer.
bool knock_settle_approval(Knock& knock, const ApprovalOutcome& outcome) {
    if (knock.state != KnockState::Pending || approval_outcome_not_full(outcome)) return false;
    knock.state = KnockState::Approved;
    knock.answered = knock.mutual ? Directionality::Mutual : Directionality::OneWay;
    return true;
}

}  // namespace vyn::policy::knock
