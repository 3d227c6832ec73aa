#pragma once
// The records of a rest stream: a node asks another to suspend or wake one of
// the endpoints it hosts. The requester writes one `RestRequest` and finishes
// its side; the serving node answers the first request with one `RestReply`
// naming what happened, or writes nothing when its access policy refuses.
// This unit holds both records, the event and outcome words, the serving
// node's checks before any lookup, its reply builders and the requester's
// reading of its wait (one deadline, counted from the start).
//
//     wire::FirstRequestRead<RestRecord>       the serving side's read
//     wire::ReplyWait<RestReplyLine>           the requester's wait (rest_reply_wait)

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/net/wire/first_request.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"

namespace vyn::net::rest {

struct RestRequest {
    std::string endpoint;  // the endpoint on the serving node
    std::string event;     // "suspend" or "wake"; any other word is answered "fail"
    std::string op_id;     // names the request in the server's local error text
    bool operator==(const RestRequest&) const = default;
};

// `outcome` keeps any word: one outside the table reads as a failure.
struct RestReply {
    std::string outcome;  // "edge", "no_edge" or "fail"
    std::string detail;   // "Dormant->Active", empty, or the failure's text
    bool operator==(const RestReply&) const = default;
};

// Tagged by "kind": "request" | "reply".
using RestRecord = std::variant<RestRequest, RestReply>;
// The requester's line type: a reply, tagged "reply"; any other line is skipped.
using RestReplyLine = std::variant<RestReply>;

enum class RestEvent { Suspend, Wake };
std::string_view rest_event_word(RestEvent);                      // "suspend", "wake"
std::optional<RestEvent> rest_event_from_word(std::string_view);  // exact, case included

enum class RestState { Active, Dormant, Suspended };
std::string_view rest_state_word(RestState);  // "Active", "Dormant", "Suspended"

RestRequest rest_request(std::string endpoint, RestEvent event, std::string op_id);

// The serving node's checks of a request, before its access policy and any
// lookup: the event word, then the endpoint-id rule.
struct RestAdmit {
    RestEvent event = RestEvent::Wake;
    std::string_view endpoint;  // the request's own, which passes the endpoint-id rule
};
struct RestRefusal {
    RestReply reply;          // written on the stream
    std::string local_error;  // how the server's own handling ends
};
// An unknown event: "fail" with "unknown rest event {}", and the local error
// "unknown event {} (op {})". An endpoint that breaks the rule: "fail" with
// `endpoint id "<id>" refused: <the rule's text>` (the id escaped), never
// resolved to a directory.
std::expected<RestAdmit, RestRefusal> rest_check(const RestRequest& request);

// The reply to an admitted request, from the transition's states before and
// after: "edge" with "{}->{}" when they differ, "no_edge" with an empty
// detail when they do not.
RestReply rest_transition_reply(RestState before, RestState after);
// The transition failed: "fail" with its text.
RestReply rest_fail_reply(std::string text);

// The requester's wait: the broker client's read deadline, counted once.
wire::ReplyWait<RestReplyLine> rest_reply_wait(std::chrono::steady_clock::time_point start,
                                               std::chrono::milliseconds read_deadline);

struct RestReading {
    enum class Kind {
        Edge,          // changed; `text` is the detail ("Dormant->Active")
        NoEdge,        // already there
        Failed,        // any other outcome; `text` is the detail
        Unanswered,    // the stream ended without a reply: the access gate refused
        TimedOut,      // no reply within the read deadline
        StreamFailed,  // `text` is the stream's error
    } kind = Kind::Unanswered;
    std::string text;
    bool operator==(const RestReading&) const = default;
};
RestReading rest_reading(const wire::ReplyWaitResult<RestReplyLine>& result);

}  // namespace vyn::net::rest

VYN_NDJSON_EXTERN(vyn::net::rest::RestRecord);
VYN_NDJSON_EXTERN(vyn::net::rest::RestReplyLine);
