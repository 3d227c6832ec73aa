#pragma once
// The answer stream: the knocked node tells the knocker's node that a person
// approved or denied its knock (AnswerRecord), and the knocker's node says
// whether it acted on it (AnswerReply, the receipt). This unit holds both
// records and the answering side's reading of its wait and its lines.

#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/peerreq/peer_request.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"

namespace vyn::net::wire {

struct AnswerRecord {
    std::string kind;                     // "knock-answer" when written here; any word when read
    std::string id;                       // the knock id
    std::string answerer;                 // the knocked endpoint, as the knock named it
    ClaimedNodeId answerer_node_claimed;  // read as a string or null, never written or used
    std::string outcome;                  // "approved" or "denied"; any word when read
    bool operator==(const AnswerRecord&) const = default;
};

AnswerRecord answer_record_new(std::string id, std::string answerer, bool approved);

struct AnswerReply {
    std::string outcome;  // "applied" or "ignored"; any word when read
    bool operator==(const AnswerReply&) const = default;
};

AnswerReply answer_reply_applied();
AnswerReply answer_reply_ignored();

// What the answering command makes of its wait.
struct AnswerReading {
    enum class Kind {
        Applied,   // the knocker's node acted on the answer
        Ignored,   // it had nothing to act on
        NoAnswer,  // the stream ended without a receipt, or the word is unknown
        Silent,    // no receipt within the budget
        Failed,    // the stream's error (in `error`)
    } kind = Kind::NoAnswer;
    std::string error;
    bool operator==(const AnswerReading&) const = default;
};
AnswerReading answer_reading(const ReplyWaitResult<AnswerReply>&);

// The line the answering command adds: the TWO-way line for an approval
// applied, ANSWER_RECEIPT_UNDELIVERED with its reason when no receipt came,
// else none. `knocker` is the knock's knocker, `knocker_node` its node.
std::optional<std::string> answer_reading_line(const AnswerReading&, bool approved, std::string_view knocker,
                                               std::string_view knocker_node);

}  // namespace vyn::net::wire

VYN_NDJSON_EXTERN(vyn::net::wire::AnswerRecord);
VYN_NDJSON_EXTERN(vyn::net::wire::AnswerReply);
