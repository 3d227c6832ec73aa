#pragma once
// The redeem stream: a node presents a knock code to the node that minted it
// (RedeemRecord) and that node answers with what it granted (RedeemReply).
// This unit holds both records, the serving side's gate before any lookup and
// the redeeming side's reading of its wait.
//
// The `code` is a credential: no error, line or debug form made here shows it
// (PrintTo writes it as "<redacted>").

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/net/peerreq/peer_request.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"

namespace vyn::net::wire {

// Null may stand only for the claimed node id; `as_user: null` does not decode.
struct RedeemRecord {
    std::string kind;                     // "redeem" when written here; any word when read
    std::string id;                       // "redeem-" + Unix ms (redeem_record_id)
    std::string code;                     // the plain code, two hex digits per byte; a credential
    std::string redeemer;                 // the redeeming endpoint; empty with as_user
    ClaimedNodeId redeemer_node_claimed;  // read as a string or null, never written or used
    bool as_user = false;
    bool operator==(const RedeemRecord&) const = default;
};

RedeemRecord redeem_record_new(std::string id, std::string code, std::string redeemer, bool as_user);
// "redeem-" followed by the Unix time in ms (0 before 1970).
std::string redeem_record_id(std::chrono::system_clock::time_point now);

// Null may stand only for `target`.
struct RedeemReply {
    std::string outcome;                // "redeemed" or "refused"; any word when read
    std::optional<std::string> target;  // with "redeemed"
    std::vector<std::string> granted;   // the surfaces the grant covers
    bool admit_node = false;            // the grant names the redeeming node as a whole
    IgnoredFlag reverse_opened;         // read as a boolean and ignored; never written
    bool reverse_requested = false;     // the code's side asks to reach the redeemer back
    bool operator==(const RedeemReply&) const = default;
};

RedeemReply redeem_reply_redeemed(std::string target, std::vector<std::string> granted, bool admit_node,
                                  bool reverse_requested);
RedeemReply redeem_reply_refused();

// Who a redemption grants to, once the serving side's gate passed it: the
// redeeming node as a whole (as_user) or one endpoint on it.
struct RedeemSubject {
    bool whole_node = false;
    std::string endpoint;  // empty for the whole node
    bool operator==(const RedeemSubject&) const = default;
};
// The serving side's gate before any lookup: a record that names no redeemer
// (empty or only blanks) without as_user, or a redeemer that breaks the
// endpoint-id rule, is answered "refused".
std::optional<RedeemSubject> redeem_subject(const RedeemRecord&);

// What the redeeming side makes of its wait.
struct RedeemReading {
    enum class Kind {
        Redeemed,  // "redeemed" with a target (in `reply`)
        Refused,   // "refused"
        NoAnswer,  // any other reply, "redeemed" without target, or the end without a reply
        Silent,    // no reply within the budget
        Failed,    // the stream's error (in `error`)
    } kind = Kind::NoAnswer;
    std::optional<RedeemReply> reply;
    std::string error;
    bool operator==(const RedeemReading&) const = default;
};
RedeemReading redeem_reading(const ReplyWaitResult<RedeemReply>&);

// The debug form of a record: every key but the code, which reads "<redacted>".
std::string redeem_record_safe_form(const RedeemRecord&);
void PrintTo(const RedeemRecord&, std::ostream*);

}  // namespace vyn::net::wire

VYN_NDJSON_EXTERN(vyn::net::wire::RedeemRecord);
VYN_NDJSON_EXTERN(vyn::net::wire::RedeemReply);
