/*
 * Defines the wire form of rest requests and replies and the steps around them. A sender builds a
 * request with rest_request; the receiving side passes it through rest_check, which yields either
 * a typed event with its endpoint or a refusal holding a ready fail reply. rest_transition_reply
 * states the result of a state change, and rest_reading turns the outcome of waiting for a reply
 * line into one kind the caller can switch on.
 */
#include "vyn/net/rest/rest_record.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "vyn/net/wire/ndjson_codec.hpp"

namespace vyn::proto {

template <>
struct Codec<net::rest::RestRequest> {
    using R = net::rest::RestRequest;
    // The event travels as a plain string, so a word this side doesn't know is left for rest_check
    // to answer with a fail reply.
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint),
        field("event", &R::event),
        field("op_id", &R::op_id),
    };
};

template <>
struct Codec<net::rest::RestReply> {
    using R = net::rest::RestReply;
    static constexpr auto fields = std::tuple{
        field("outcome", &R::outcome),
        field("detail", &R::detail),
    };
};

template <>
struct TaggedUnion<net::rest::RestRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<net::rest::RestRecord>(kind<net::rest::RestRequest>("request"),
                                                                    kind<net::rest::RestReply>("reply"));
};

// The union for reading replies holds the reply kind alone, which is what lets rest_reading take
// alternative 0 without checking.
template <>
struct TaggedUnion<net::rest::RestReplyLine> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<net::rest::RestReplyLine>(kind<net::rest::RestReply>("reply"));
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::rest::RestRecord);
VYN_NDJSON_RECORD(vyn::net::rest::RestReplyLine);

namespace vyn::net::rest {

std::string_view rest_event_word(RestEvent event) {
    return event == RestEvent::Suspend ? "suspend" : "wake";
}

// Matching is exact and case-sensitive: "wake" gives Wake, while "Wake" or an empty word gives
// nullopt.
std::optional<RestEvent> rest_event_from_word(std::string_view word) {
    if (word == "suspend") return RestEvent::Suspend;
    if (word == "wake") return RestEvent::Wake;
    return std::nullopt;
}

std::string_view rest_state_word(RestState state) {
    switch (state) {
        case RestState::Active:
            return "Active";
        case RestState::Dormant:
            return "Dormant";
        case RestState::Suspended:
            return "Suspended";
    }
    return "Active";
}

RestRequest rest_request(std::string endpoint, RestEvent event, std::string op_id) {
    return RestRequest{std::move(endpoint), std::string(rest_event_word(event)), std::move(op_id)};
}

// The event is judged before the endpoint, so a request wrong in both is refused for its event.
// With event "nap" and op_id "7" the peer is told "unknown rest event nap", while the local text
// reads "unknown event nap (op 7)".
std::expected<RestAdmit, RestRefusal> rest_check(const RestRequest& request) {
    const auto event = rest_event_from_word(request.event);
    if (!event) {
        return std::unexpected(RestRefusal{
            rest_fail_reply(fmt::format("unknown rest event {}", request.event)),
            fmt::format("unknown event {} (op {})", request.event, request.op_id),
        });
    }
    if (auto refused = wire::endpoint_id_refusal(request.endpoint)) {
        // Copied before the move below, since both the reply and the local text need the same
        // words.
        std::string local = *refused;
        return std::unexpected(RestRefusal{rest_fail_reply(std::move(*refused)), std::move(local)});
    }
    return RestAdmit{*event, request.endpoint};
}

// Equal states give "no_edge" with an empty detail; Active to Dormant gives "edge" with
// "Active->Dormant".
RestReply rest_transition_reply(RestState before, RestState after) {
    if (before == after) return RestReply{"no_edge", ""};
    return RestReply{"edge", fmt::format("{}->{}", rest_state_word(before), rest_state_word(after))};
}

RestReply rest_fail_reply(std::string text) {
    return RestReply{"fail", std::move(text)};
}

wire::ReplyWait<RestReplyLine> rest_reply_wait(std::chrono::steady_clock::time_point start,
                                               std::chrono::milliseconds read_deadline) {
    return wire::ReplyWait<RestReplyLine>(start, read_deadline, wire::ReplyBudget::CountsOnce);
}

RestReading rest_reading(const wire::ReplyWaitResult<RestReplyLine>& result) {
    using K = RestReading::Kind;
    using W = wire::ReplyWaitResult<RestReplyLine>::Kind;
    switch (result.kind) {
        case W::Reply:
            break;
        case W::Ended:
            return {K::Unanswered, {}};
        case W::Silent:
            return {K::TimedOut, {}};
        case W::Failed:
            return {K::StreamFailed, result.error};
    }
    // Reached only for W::Reply, as the other listed kinds have returned above.
    const RestReply& reply = std::get<0>(*result.reply);
    if (reply.outcome == "edge") return {K::Edge, reply.detail};
    if (reply.outcome == "no_edge") return {K::NoEdge, {}};
    // Any outcome word other than the two above, not just "fail", reads as Failed and keeps its
    // detail.
    return {K::Failed, reply.detail};
}

}  // namespace vyn::net::rest
