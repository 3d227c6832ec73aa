#pragma once
// The presence stream: a node asks whether one of another node's endpoints
// can take a message now (PresenceRecord) and that node answers with one word
// (PresenceReply). This unit holds both records, the words, the serving
// side's gate before any lookup and the asking side's reading of its wait.

#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/peerreq/peer_request.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"

namespace vyn::net::wire {

// Null may stand only for the claimed node id.
struct PresenceRecord {
    std::string kind;                  // "presence" when written here; any word when read
    std::string id;                    // "p-" + 12 hex digits (presence_id_mint); unused by the server
    std::string asker;                 // the asking endpoint; empty for the asking node alone
    ClaimedNodeId asker_node_claimed;  // read as a string or null, never written or used
    std::string target;                // the endpoint asked about
    bool operator==(const PresenceRecord&) const = default;
};

PresenceRecord presence_record_new(std::string id, std::string asker, std::string target);

enum class Presence { Listening, Busy, Offline, Unknown };
std::string_view presence_word(Presence);  // "listening", "busy", "offline", "unknown"
// "listening", "busy" and "offline" exactly; any other text, "unknown" among them, is Unknown.
Presence presence_from_word(std::string_view);

struct PresenceReply {
    std::string presence;  // any word when read
    bool operator==(const PresenceReply&) const = default;
};
PresenceReply presence_reply_new(Presence);

// The serving side's gate before any lookup: a target that breaks the
// endpoint-id rule is answered Offline and never becomes a path.
std::optional<Presence> presence_target_refusal(const PresenceRecord&);

// What the asking side makes of its wait: the word of the first reply, or
// Unknown when the stream ended without one; no answer at the deadline; the
// stream's error. The listing shows the last two as Unknown as well.
struct PresenceReading {
    enum class Kind { Answered, NoAnswer, Failed } kind = Kind::Answered;
    Presence presence = Presence::Unknown;
    std::string error;
    bool operator==(const PresenceReading&) const = default;
};
PresenceReading presence_reading(const ReplyWaitResult<PresenceReply>&);

}  // namespace vyn::net::wire

VYN_NDJSON_EXTERN(vyn::net::wire::PresenceRecord);
VYN_NDJSON_EXTERN(vyn::net::wire::PresenceReply);
