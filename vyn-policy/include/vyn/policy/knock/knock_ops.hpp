// The knock side of the knock store: filing a knock (one pending knock per
// party, target and direction), the hourly arrival limit per machine that
// knocks and code redemptions share, expiry, an endpoint's inbox, the lookups
// that approval, denial and an arriving answer use, and the wording of an
// approval's outcome. Every operation works on a store the caller holds under
// its locked update (knock_store.hpp) and takes "now" in milliseconds since the
// Unix epoch; the instant `expires_ms` itself already counts as expired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/policy/knock/knock_records.hpp"

namespace vyn::policy::knock {

// How long a new knock stays pending.
inline constexpr std::uint64_t knock_lifetime_ms = 86'400'000;

// A pending knock filed now: it lapses a lifetime later (at the largest time
// when that would overflow); not outbound, unanswered, stamped by the handshake.
Knock knock_new(std::string id, std::string knocker, std::string knocker_node, std::string target,
                TargetTier tier, std::vector<std::string> surfaces, bool mutual, bool as_user,
                std::uint64_t now);
// The knock filed on the minting side when a code redemption asked for the way back.
Knock knock_new_redeem_request(std::string id, std::string knocker, std::string knocker_node,
                               std::string target, std::vector<std::string> surfaces, std::uint64_t now);
Knock knock_mark_outbound(Knock knock);
Knock knock_mark_sent_to_node(Knock knock, std::string node);

// Files a knock: it replaces, in place, the first pending knock from the same
// knocker on the same node to the same target in the same direction (true),
// or is appended (false). Answered and lapsed knocks are never replaced. The
// knocker's node is part of the key, so a knock from one node never replaces
// the pending knock of a same-named endpoint on another.
bool knock_store_upsert(KnockStore& store, Knock knock);

// Whether a machine may knock or try a code now: rows an hour old or older are
// dropped first (a row stamped in the future stays and counts); below `limit`
// rows for the node, a row is added and the attempt admitted. A refusal adds
// nothing. Callers pass proto::limits::knock_arrivals.
bool knock_arrival_admit(KnockStore& store, std::string_view node, std::uint64_t now, std::size_t limit);

// Moves every pending knock past its time to expired; returns how many.
std::size_t knock_expire_pending(KnockStore& store, std::uint64_t now);
bool knock_is_expired(const Knock& knock, std::uint64_t now);
// Whether this is the sender's copy of a knock sent to another node.
bool knock_has_target_node(const Knock& knock);

// The pending, unexpired knocks the endpoint may answer, in store order: a
// node-tier knock only in the engine room's inbox, an endpoint-tier knock in
// its target's; sent copies of cross-node knocks in none.
std::vector<Knock> knock_inbox(const KnockStore& store, std::string_view endpoint, bool is_engine_room,
                               std::uint64_t now);

// The first pending, unexpired knock with this id that is no sent copy of a
// cross-node knock: the only kind approval and denial act on.
Knock* knock_find_answerable(KnockStore& store, std::string_view id, std::uint64_t now);
// Stamps when the knocker was told of an approval, on the first knock with this id.
Knock* knock_set_receipt(KnockStore& store, std::string_view id, std::uint64_t ts);
// The sent copy of knock `id` to `target` on `target_node`: whom an arriving answer concerns.
Knock* knock_find_outbound(KnockStore& store, std::string_view id, std::string_view target,
                           std::string_view target_node);

// What an approval granted and what stays pending.
struct ApprovalOutcome {
    enum class Kind { Approved, Partial, NotApproved } kind = Kind::NotApproved;
    std::vector<std::string> granted;  // Approved, Partial
    std::vector<std::string> pending;  // Partial, NotApproved
    std::string answerer;              // who alone can answer the rest: Partial, NotApproved

    bool operator==(const ApprovalOutcome&) const = default;
};

// NotApproved when nothing was granted, Approved when nothing stays pending, else Partial.
ApprovalOutcome approval_outcome_new(std::vector<std::string> granted, std::vector<std::string> pending,
                                     std::string answerer);
bool approval_outcome_not_full(const ApprovalOutcome& outcome);
// "approved — granted MSG, DIGEST", "PARTIALLY approved — granted MSG; RC_VIEW still
// pending, which only the engine room can answer", "not approved — ... stays pending, ..."
std::string approval_outcome_text(const ApprovalOutcome& outcome);

// Settles a knock by its approval: only a full approval moves it to approved,
// answered "mutual" when it asked for the way back and "one-way" otherwise.
// Returns whether the knock moved.
bool knock_settle_approval(Knock& knock, const ApprovalOutcome& outcome);

}  // namespace vyn::policy::knock
