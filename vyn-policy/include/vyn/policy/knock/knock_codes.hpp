// The code side of the knock store: whether a code's secret is well formed,
// whether a redemption may proceed (rate limit first, then the code), spending
// a code exactly once, the access rules redeeming it writes, the mutual
// pre-authorisations that open the way back once an exchange succeeds, and the
// remote redemptions already carried out. A redemption runs all of it inside
// one locked update of knocks.json, so a local and a remote redemption of one
// code never both spend it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/policy/access/access_records.hpp"
#include "vyn/policy/knock/knock_records.hpp"

namespace vyn::policy::knock {

// The length of a sealed code's secret; a legacy one is longer than 31.
inline constexpr std::size_t sealed_secret_length = 20;
inline constexpr std::size_t legacy_secret_min_length = 32;

// Who redeems: an agent endpoint that presented itself, or the humans of a machine.
struct Redeemer {
    enum class Kind { Endpoint, Node } kind = Kind::Node;
    std::string endpoint;  // Endpoint only
    std::string node;

    static Redeemer of_endpoint(std::string endpoint, std::string node) {
        return {Kind::Endpoint, std::move(endpoint), std::move(node)};
    }
    static Redeemer of_node(std::string node) { return {Kind::Node, {}, std::move(node)}; }
    bool operator==(const Redeemer&) const = default;
};

// The redeemer's machine, for either kind.
const std::string& redeemer_node(const Redeemer& redeemer);
// What a spent code's `consumed_by` and a consumed exchange's `redeemer` hold:
// the endpoint id for an endpoint, the node id for a machine.
const std::string& redeemer_label(const Redeemer& redeemer);

// What a successful check hands to knock_code_consume.
struct RedeemTicket {
    std::string code;
    std::string redeemer;  // the label
    bool operator==(const RedeemTicket&) const = default;
};

// Why a redemption may not proceed.
enum class RedeemRefusal { UnknownCode, Expired, AlreadyUsed, RateLimited };

// An access rule that redeeming writes: allow, provenance "code-redeem".
struct GrantSubject {
    enum class Kind { Endpoint, Node } kind = Kind::Node;
    std::string id;  // the sender endpoint, or the node
    bool operator==(const GrantSubject&) const = default;
};

struct PlannedGrantRule {
    GrantSubject subject;
    std::vector<std::string> surfaces;  // empty: every surface
    access::OriginQualifier origin = access::OriginQualifier::Any;
    bool operator==(const PlannedGrantRule&) const = default;
};

struct CodeGrantPlan {
    std::string target;
    std::vector<PlannedGrantRule> rules;  // at most two
    bool admit_node = false;              // the code's flag, for the redemption's reply
    // A node-tier code: the authority to write node-wide rules, which otherwise
    // only the engine room holds.
    bool node_wide = false;
    bool operator==(const CodeGrantPlan&) const = default;
};

// The allow rule a planned rule stands for.
access::AccessRule planned_grant_rule_to_access(const PlannedGrantRule& rule);

// A sealed secret is exactly 20 ASCII hex digits, a legacy one more than 31.
bool secret_is_well_formed(const KnockCode& code);

// Whether `code` may be redeemed now, in this order: the machine's arrival
// limit (RateLimited; an admitted attempt is recorded whatever follows), an
// unknown code, a spent one (AlreadyUsed, also past its time), an expired one.
// Only `arrivals` changes. `node` is the redeemer's machine: this node for a
// redemption at its own command line, the node the connection proved for one
// from elsewhere. Callers pass proto::limits::knock_arrivals.
std::expected<RedeemTicket, RedeemRefusal> knock_code_redeem_check(KnockStore& store, std::string_view code,
                                                                   std::string_view redeemer_label,
                                                                   std::string_view node, std::uint64_t now,
                                                                   std::size_t limit);

// Spends the ticket's code, when it is still unspent: the spent code, or
// nothing (and no change) when another redemption spent it first.
std::optional<KnockCode> knock_code_consume(KnockStore& store, const RedeemTicket& ticket);

// The rules redeeming a code writes. No surfaces: the redeemer's whole machine
// on every surface. Otherwise the surfaces that bind a single sender (MSG) go
// to the redeeming endpoint (or, for a bare machine, to its humans), and the
// rest to the redeemer's whole machine.
CodeGrantPlan knock_grant_subjects(const KnockCode& code, const Redeemer& redeemer);

// Replaces, in place, the first open pre-authorisation with the same kind,
// key and owner, or appends. Consumed ones are never replaced.
void pre_auth_upsert(KnockStore& store, MutualPreAuth pre_auth);
// The first open pre-authorisation waiting on (kind, key_id).
std::optional<MutualPreAuth> pre_auth_find_open(const KnockStore& store, PreAuthKey kind,
                                                std::string_view key_id);
// The same, now marked consumed.
std::optional<MutualPreAuth> pre_auth_consume_one(KnockStore& store, PreAuthKey kind,
                                                  std::string_view key_id);
// Removes every open one waiting on (kind, key_id); whether any was removed.
bool pre_auth_withdraw(KnockStore& store, PreAuthKey kind, std::string_view key_id);

// What a consumed code pre-authorisation yields.
struct PreAuthGrant {
    enum class Side { OwnSide, Reverse } side = Side::OwnSide;
    std::string owner;
    std::string party;  // whom the owner's side opens to
    std::vector<std::string> surfaces;
    bool operator==(const PreAuthGrant&) const = default;
};

// Consumes every open code pre-authorisation for `code`, in store order. A
// grant opens the owner's side to the pre-authorisation's subject (the default
// party when the subject is empty) on its surfaces (the default surfaces when
// it has none). `answerer_node` plays no part here: it only matches arriving
// answers, and as the party it would open the redeemer's side to itself.
std::vector<PreAuthGrant> knock_consume_pre_auths(KnockStore& store, std::string_view code,
                                                  std::string_view default_party,
                                                  const std::vector<std::string>& default_surfaces);

// What an arriving answer did to a knock pre-authorisation.
struct AnswerResult {
    enum class Kind { Granted, Withdrawn, NotFound } kind = Kind::NotFound;
    std::string owner, subject;         // Granted
    std::vector<std::string> surfaces;  // Granted
    bool operator==(const AnswerResult&) const = default;
};

// Settles the open knock pre-authorisation for `knock_id` about `subject` that
// waits for `answerer_node` (the node the answer's connection proved; an empty
// answerer never matches): approved consumes it and grants, denied removes it.
AnswerResult pre_auth_consume_answer(KnockStore& store, std::string_view knock_id, std::string_view subject,
                                     std::string_view answerer_node, bool approved);

void consumed_exchange_record(KnockStore& store, ConsumedExchange exchange);
// A remote redemption already carried out for this very request: the same
// code (which must be spent), request id, redeemer and proven origin.
std::optional<ConsumedExchange> consumed_exchange_find(const KnockStore& store, std::string_view code,
                                                       std::string_view rec_id, std::string_view redeemer,
                                                       std::string_view origin_node);

}  // namespace vyn::policy::knock
