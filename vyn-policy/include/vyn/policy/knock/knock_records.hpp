// The records of knocks.json: knocks received here and this node's copies of
// knocks it sent, the single-use knock codes minted here, the arrival rows that
// rate-limit knocks and redemptions per machine, the mutual pre-authorisations
// that open the way back, and the remote redemptions already carried out. The
// store is loaded, changed and saved whole (knock_store.hpp); the operations
// over it are knock_ops.hpp and knock_codes.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::policy::knock {

// What a knock or a code reaches: one endpoint, or the whole node.
enum class TargetTier { Endpoint, Node };
enum class KnockState { Pending, Approved, Denied, Expired };
enum class KnockProvenance { HandshakeStamped, RedeemMutualRequest };
// How a code was handed out: the older bare form, or the sealed "vynkc_" text.
enum class CodeForm { Legacy, Sealed };
// Which kind of exchange a pre-authorisation waits on.
enum class PreAuthKey { Knock, Code };
enum class Directionality { OneWay, Mutual };
enum class PreAuthSide { OpensOwnSide, RequestsReverse };

// The stored words: "endpoint", "pending", "handshake-stamped", "one-way", ...
std::string_view target_tier_word(TargetTier);
std::string_view knock_state_word(KnockState);
std::string_view knock_provenance_word(KnockProvenance);
std::string_view code_form_word(CodeForm);
std::string_view pre_auth_key_word(PreAuthKey);
std::string_view directionality_word(Directionality);
std::string_view pre_auth_side_word(PreAuthSide);

// One knock: a party asking to reach an endpoint (or the node) on some surfaces.
struct Knock {
    std::string id;            // "k-" and twelve hex digits when minted here
    std::string knocker;       // the knocking endpoint, or the humans of its machine (as_user)
    std::string knocker_node;  // for a knock from elsewhere, the node the connection proved
    std::string target;
    TargetTier tier = TargetTier::Endpoint;
    std::vector<std::string> surfaces;        // surface names; empty when none were stated
    bool mutual = false;                      // the way back was asked for too
    bool outbound = false;                    // this node's own copy of a knock it sent
    std::optional<std::string> target_node;   // on a sent copy: the node it went to
    std::optional<std::uint64_t> receipt_ms;  // when the knocker was told of an approval
    bool as_user = false;
    std::uint64_t created_ms = 0;
    std::uint64_t expires_ms = 0;
    KnockState state = KnockState::Pending;
    std::optional<Directionality> answered;  // set by a full approval
    KnockProvenance provenance = KnockProvenance::HandshakeStamped;

    bool operator==(const Knock&) const = default;
};

// The note a code carries about its redeemer, for the owner to keep.
struct MonicImprint {
    std::string owner;
    std::string text;

    bool operator==(const MonicImprint&) const = default;
};

// One knock code: a single-use invitation. `code` is a live secret.
struct KnockCode {
    std::string code;  // hex digits: 20 for a sealed code, more than 31 for a legacy one
    std::string target;
    TargetTier tier = TargetTier::Endpoint;
    std::vector<std::string> surfaces;  // empty: every surface
    std::uint64_t created_ms = 0;
    std::uint64_t expires_ms = 0;
    std::optional<std::string> consumed_by;  // the redeemer once spent; never cleared
    std::optional<MonicImprint> monic;
    Directionality directionality = Directionality::OneWay;
    CodeForm form = CodeForm::Legacy;
    bool admit_node = false;  // redeeming admits the redeemer's whole machine

    bool operator==(const KnockCode&) const = default;
};

// One knock or redemption attempt from a machine.
struct ArrivalRow {
    std::string node;
    std::uint64_t ts_ms = 0;

    bool operator==(const ArrivalRow&) const = default;
};

// A promise recorded before an exchange: when the knock or code it waits on
// succeeds, the owner's side opens to the subject, or the way back is asked for.
struct MutualPreAuth {
    PreAuthKey kind = PreAuthKey::Knock;
    std::string key_id;  // the knock's id or the code; also read as "knock_id"
    PreAuthSide side = PreAuthSide::OpensOwnSide;
    std::string owner;
    std::string subject;                // may be empty
    std::vector<std::string> surfaces;  // empty: what the exchange granted
    std::string answerer_node;          // whose answer it waits for; may be empty
    bool consumed = false;

    bool operator==(const MutualPreAuth&) const = default;
};

// A remote redemption already carried out, so a repeated request gets the same answer.
struct ConsumedExchange {
    std::string code;
    std::string rec_id;
    std::string redeemer;
    std::string origin_node;  // as the connection proved it
    bool reverse_requested = false;

    bool operator==(const ConsumedExchange&) const = default;
};

// The whole document; its lists keep insertion order.
struct KnockStore {
    std::vector<Knock> knocks;
    std::vector<KnockCode> codes;
    std::vector<ArrivalRow> arrivals;
    std::vector<MutualPreAuth> pre_auths;
    std::vector<ConsumedExchange> consumed_exchanges;

    bool operator==(const KnockStore&) const = default;
};

}  // namespace vyn::policy::knock
