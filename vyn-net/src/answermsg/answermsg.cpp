/*
 * Carries the answer to a knock to the knocker's node as a one-line record, and puts into words
 * what came of it. The sender builds the record with answer_record_new, and the other side replies
 * "applied" or "ignored". After the wait for that reply, answer_reading sorts the result into a
 * reading, and answer_reading_line turns the reading into the line to show, or into none.
 */
#include "vyn/net/answermsg/answermsg.hpp"

#include <utility>

#include "../peerreq/claimed_codec.hpp"
#include "vyn/net/wire/ndjson_codec.hpp"

namespace vyn::proto {

template <>
struct Codec<net::wire::AnswerRecord> {
    using M = net::wire::AnswerRecord;
    // A null counts as a missing key, so an answerer_node_claimed of null reads as empty.
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field("kind", &M::kind),
        field("id", &M::id),
        field("answerer", &M::answerer),
        field("answerer_node_claimed", &M::answerer_node_claimed, omitted, default_empty),
        field("outcome", &M::outcome),
    };
};

template <>
struct Codec<net::wire::AnswerReply> {
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{field("outcome", &net::wire::AnswerReply::outcome)};
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::wire::AnswerRecord);
VYN_NDJSON_RECORD(vyn::net::wire::AnswerReply);

namespace vyn::net::wire {

// The claimed node stays empty here, so its key is left out of the written line unless the caller
// fills it in afterwards.
AnswerRecord answer_record_new(std::string id, std::string answerer, bool approved) {
    return AnswerRecord{
        "knock-answer", std::move(id), std::move(answerer), {}, approved ? "approved" : "denied"};
}

AnswerReply answer_reply_applied() {
    return AnswerReply{"applied"};
}

AnswerReply answer_reply_ignored() {
    return AnswerReply{"ignored"};
}

// Only a Reply holds a record, so the other three kinds return before result.reply is
// dereferenced. Failed alone carries an error text along.
AnswerReading answer_reading(const ReplyWaitResult<AnswerReply>& result) {
    using K = AnswerReading::Kind;
    using R = ReplyWaitResult<AnswerReply>::Kind;
    switch (result.kind) {
        case R::Reply:
            break;
        case R::Ended:
            return {K::NoAnswer, {}};
        case R::Silent:
            return {K::Silent, {}};
        case R::Failed:
            return {K::Failed, result.error};
    }
    if (result.reply->outcome == "applied") return {K::Applied, {}};
    if (result.reply->outcome == "ignored") return {K::Ignored, {}};
    // A reply with an unknown word proves nothing was applied, so it reads the same as a stream
    // that ended without a reply.
    return {K::NoAnswer, {}};
}

// No line comes back for an ignored receipt or for a denial that was applied. Applied and Ignored
// both return inside the switch, so the closing text is reached only by NoAnswer, Silent and
// Failed, each of which has set `reason`. A new kind has to do one or the other, or the brackets
// in that text stay empty.
std::optional<std::string> answer_reading_line(const AnswerReading& reading, bool approved,
                                               std::string_view knocker, std::string_view knocker_node) {
    using K = AnswerReading::Kind;
    std::string reason;
    switch (reading.kind) {
        case K::Applied:
            if (!approved) return std::nullopt;
            return "reach is TWO-way \u2014 " + std::string(knocker) +
                   " had pre-authorized the reverse when they knocked, and their node has now opened it.";
        case K::Ignored:
            return std::nullopt;
        case K::NoAnswer:
            reason = node_placeholder(knocker_node) + " gave no answer, so nothing is known";
            break;
        case K::Silent:
            reason = node_placeholder(knocker_node) +
                     " took the receipt and answered nothing within the reply budget, so nothing is known "
                     "\u2014 that node may be wedged or overloaded";
            break;
        case K::Failed:
            reason = reading.error;
            break;
    }
    return "ANSWER_RECEIPT_UNDELIVERED: your answer STANDS and is written \u2014 only the receipt to " +
           std::string(knocker) + "'s machine did not arrive (" + reason +
           "). If they knocked with --send-receive, their side stays unopened until they knock again";
}

}  // namespace vyn::net::wire
