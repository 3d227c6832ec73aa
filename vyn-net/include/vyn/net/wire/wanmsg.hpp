#pragma once
// The records of a cross-node message: the sending node writes one WanMessage
// on a fresh stream and finishes its side; the receiving node answers the
// first message with one WanReply naming the outcome. This unit holds both
// records, the outcome words, the origin the receiver reads, the receiver's
// check of the target id and the sender's reading of the wait's result.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::net::wire {

// No `kind` key: the receiving node tells the stream apart by `target` and
// `op_id`. `from` and `sender_proven` are the sending node's claims about its
// own endpoints; the sending node itself is the connection's proven peer.
struct WanMessage {
    std::string target;                        // the recipient's endpoint id, without qualifiers
    std::string from;                          // the sender's label
    std::string body;                          // the rendered EVENT element
    std::string op_id;                         // opaque to the receiver, which drops repeats by it
    std::optional<std::string> sender_proven;  // the sending endpoint, when the sender resolved one
    std::optional<std::string> sender_origin;  // "user" or "agent"; read through sender_origin()
    bool operator==(const WanMessage&) const = default;
};

// `outcome` keeps any word: one outside the set still settles the sender's
// wait, and reads as no reply (wan_send_reading).
// `parked` rides on a "spooled" answer: the receiver's session took the
// message in part and stopped, and keeps it never to be typed again (why). A
// sender that predates it reads the word alone, as before.
struct WanReply {
    std::string outcome;
    std::optional<std::string> parked{};
    bool operator==(const WanReply&) const = default;
};

// In the order the receiver checks for them.
enum class WanOutcome { Refused, NoPerch, Duplicate, Delivered, Spooled };
std::string_view wan_outcome_word(WanOutcome);                      // "refused", "no_perch", ...
std::optional<WanOutcome> wan_outcome_from_word(std::string_view);  // exact, case included
WanReply wan_reply(WanOutcome);

enum class SenderOrigin { User, Agent };
std::string_view sender_origin_word(SenderOrigin);  // "user", "agent"
// What the receiver reads: "user" is a user; absent, or any other word, an agent.
SenderOrigin sender_origin(const WanMessage&);

// The receiver's gate before any lookup: a target that breaks the endpoint-id
// rule is answered "no_perch" and never becomes a path.
std::expected<std::string_view, WanOutcome> wan_receiver_target(const WanMessage&);

// Whether a stream's first line opens a cross-node message, as the receiving
// node tells its streams apart: a JSON object with no `kind` string and both
// `target` and `op_id`.
bool wan_message_opener(std::string_view first_line);

// A first line already parsed under the peer-line rules
// (store::parse_peer_line_ordered) read as the message, as ndjson_decode_line
// reads the line itself.
std::expected<WanMessage, proto::RecordError> wan_message_of_opener(const proto::Json& opener);

// What a receiving node writes on the stream of a message it holds and has
// not handed on yet (no brain has taken it): an empty line, which restarts the
// sender's reply time limit and decodes as no reply, so the sender waits for
// the outcome instead of giving up on a node that keeps the message.
inline constexpr std::string_view wan_hold_beat = "\n";

// What the sending command makes of its wait, one kind per line it prints.
struct WanSendReading {
    enum class Kind {
        Delivered,    // "delivered", "spooled" or "duplicate" (in `word`)
        Refused,      // "refused"
        NoPerch,      // "no_perch"
        Unconfirmed,  // the stream ended without a reply, or the word is unknown
        PeerSilent,   // no reply within the budget
        Failed,       // the stream's error (in `text`)
    } kind = Kind::Unconfirmed;
    std::string word;
    std::string text;
    bool operator==(const WanSendReading&) const = default;
};
WanSendReading wan_send_reading(const ReplyWaitResult<WanReply>&);

}  // namespace vyn::net::wire

VYN_NDJSON_EXTERN(vyn::net::wire::WanMessage);
VYN_NDJSON_EXTERN(vyn::net::wire::WanReply);
