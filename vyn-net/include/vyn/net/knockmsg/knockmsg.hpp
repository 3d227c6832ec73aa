#pragma once
// The knock stream: the knocking node writes one KnockRecord and the knocked
// node answers with one KnockReply saying whether it filed the knock. This
// unit holds both records, the knocker's surface list, the knocking side's
// reading of its wait and its lines, and the knocked side's choice of the
// knocker it files.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/peerreq/peer_request.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"

namespace vyn::net::wire {

struct KnockRecord {
    std::string kind;  // "knock" when written here; any word when read
    std::string id;    // "k-" + 12 hex digits (knock_id_mint)
    std::string knocker;
    ClaimedNodeId knocker_node_claimed;  // read as a string or null, never written or used
    std::string target;                  // the knocked endpoint, unqualified
    std::vector<std::string> surfaces;   // empty asks for every surface
    bool mutual = false;                 // send-receive
    bool as_user = false;                // for the people at the knocking machine
    bool operator==(const KnockRecord&) const = default;
};

KnockRecord knock_record_new(std::string id, std::string knocker, std::string target,
                             std::vector<std::string> surfaces, bool mutual, bool as_user);

// `outcome` keeps any word: one outside the set settles the wait as unconfirmed.
struct KnockReply {
    std::string outcome;
    bool operator==(const KnockReply&) const = default;
};

enum class KnockOutcome { Queued, RateLimited, Degraded };
std::string_view knock_outcome_word(KnockOutcome);  // "queued", "rate_limited", "degraded"
std::optional<KnockOutcome> knock_outcome_from_word(std::string_view);  // exact, case included
KnockReply knock_reply(KnockOutcome);

// The surfaces a knock asks for, from the knocking command's option: none
// gives ["MSG"], "ALL" in any case gives the empty list (every surface),
// otherwise a comma list of names matched to the access surface table without
// regard to case and written as the table writes them. An unknown name gives
// the KNOCK_NO_SUCH_SURFACE line, before anything is sent.
std::expected<std::vector<std::string>, std::string> knock_surfaces(std::optional<std::string_view> option);

// What the knocked node files as the knocker: for a knock of a machine's
// people, the stream's proven peer node whatever the record says; else `knocker`.
std::string knock_filed_knocker(const KnockRecord& record, std::string_view peer_node);

// What the knocking command makes of its wait.
struct KnockReading {
    enum class Kind {
        Queued,       // filed at the target's node
        RateLimited,  // "rate_limited": nothing recorded there
        Degraded,     // "degraded": its knock store failed
        Unconfirmed,  // the stream ended without a reply, or the word is unknown
        PeerSilent,   // no reply within the budget
        Failed,       // the stream's error (in `error`)
    } kind = Kind::Unconfirmed;
    std::string error;
    bool operator==(const KnockReading&) const = default;
};
KnockReading knock_reading(const ReplyWaitResult<KnockReply>&);
// The line the knocking command fails with, naming the target's node by its
// placeholder; none for Queued.
std::optional<std::string> knock_reading_line(const KnockReading&, std::string_view target_node);

}  // namespace vyn::net::wire

VYN_NDJSON_EXTERN(vyn::net::wire::KnockRecord);
VYN_NDJSON_EXTERN(vyn::net::wire::KnockReply);
