/*
 * Defines how a fork request and its reply travel as newline-delimited JSON, and how the asker
 * reads what came back. A request whose source id does not validate is refused first; otherwise an
 * outcome becomes a fixed word in a reply, encoded as one line. On the asking side, the wait's
 * result is sorted into forked, refused, or one of the ways no reply came.
 */
#include "vyn/net/forkmsg/forkmsg.hpp"

#include <array>
#include <utility>

#include "../peerreq/claimed_codec.hpp"
#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/proto/endpoint_id.hpp"

namespace vyn::proto {

template <>
struct Codec<net::wire::ForkRecord> {
    using M = net::wire::ForkRecord;
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field("kind", &M::kind),
        field("op_id", &M::op_id),
        field("source", &M::source),
        field("new_id", &M::new_id),
        field("subnet", &M::subnet),
        field("requester_node_claimed", &M::requester_node_claimed, omitted, default_empty),
    };
};

template <>
struct Codec<net::wire::ForkReply> {
    using M = net::wire::ForkReply;
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field("outcome", &M::outcome),
        field("detail", &M::detail, omitted, default_none),
    };
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::wire::ForkRecord);
VYN_NDJSON_RECORD(vyn::net::wire::ForkReply);

namespace vyn::net::wire {

namespace {

// An outcome without a row here is sent as an empty word, with no error raised. fork_reading
// compares against "forked" literally, so that word has to change in both places.
constexpr std::array fork_outcome_words{
    std::pair{ForkOutcome::Forked, std::string_view("forked")},
    std::pair{ForkOutcome::NoSource, std::string_view("no_source")},
    std::pair{ForkOutcome::Taken, std::string_view("taken")},
    std::pair{ForkOutcome::NoSubnet, std::string_view("no_subnet")},
    std::pair{ForkOutcome::BadRequest, std::string_view("bad_request")},
    std::pair{ForkOutcome::Failed, std::string_view("failed")},
};

}  // namespace

ForkRecord fork_record_new(std::string op_id, std::string source, std::string new_id, std::string subnet) {
    // The values are positional and all strings, so reordering the record's members would still
    // compile and send them under the wrong names. The claimed requester starts empty.
    return ForkRecord{"fork", std::move(op_id), std::move(source), std::move(new_id), std::move(subnet), {}};
}

std::string fork_record_id(std::chrono::system_clock::time_point now) {
    return time_ms_id("fork-", now);
}

std::string_view fork_outcome_word(ForkOutcome outcome) {
    for (const auto& [o, word] : fork_outcome_words)
        if (o == outcome) return word;
    return {};
}

ForkReply fork_reply(ForkOutcome outcome, std::optional<std::string> detail) {
    return ForkReply{std::string(fork_outcome_word(outcome)), std::move(detail)};
}

ForkReply fork_reply_no_source(std::string_view source) {
    return fork_reply(ForkOutcome::NoSource, std::string(source) + " is not on this node");
}

ForkReply fork_reply_no_subnet(std::string_view subnet) {
    return fork_reply(ForkOutcome::NoSubnet, "this node does not hold subnet '" + std::string(subnet) + "'");
}

std::string fork_reply_line(const ForkReply& reply) {
    return ndjson_encode_line(reply);
}

// Nothing returned means only that the id validates, not that this node has the endpoint. A
// malformed id is answered no_source, not bad_request.
std::optional<ForkReply> fork_source_refusal(const ForkRecord& record) {
    if (!proto::validate_endpoint_id(record.source)) return fork_reply_no_source(record.source);
    return std::nullopt;
}

ForkReading fork_reading(const ReplyWaitResult<ForkReply>& result) {
    using K = ForkReading::Kind;
    using R = ReplyWaitResult<ForkReply>::Kind;
    switch (result.kind) {
        case R::Reply:
            break;
        case R::Ended:
            return {K::NoAnswer, {}, std::nullopt, {}};
        case R::Silent:
            return {K::Silent, {}, std::nullopt, {}};
        case R::Failed:
            return {K::Failed, {}, std::nullopt, result.error};
    }
    // The other kinds have returned by now; the reply is dereferenced unchecked, so it must be set
    // whenever the kind is Reply.
    const ForkReply& reply = *result.reply;
    // Any other word, even an unknown one, reads as refused: "taken" gives Refused with that word
    // and its detail. A detail sent with "forked" is dropped.
    if (reply.outcome == "forked") return {K::Forked, reply.outcome, std::nullopt, {}};
    return {K::Refused, reply.outcome, reply.detail, {}};
}

}  // namespace vyn::net::wire
