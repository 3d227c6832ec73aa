#pragma once
// The records of a digest pull stream: a node pulls a snapshot of the
// transcript digest of an endpoint another node hosts. The requester writes
// one `DigestPullRequest` and finishes its side; the serving node answers the
// first request with one `DigestPullReply`, or writes nothing when its access
// policy refuses. The snapshot itself, the "ok" reply that carries it and the
// requester's reading are in snapshot_payload.hpp (they need the digest's
// codec); this header stays light for the stream's classifier and servers.
//
//     wire::FirstRequestRead<DigestPullRecord>      the serving side's read
//     wire::ReplyWait<DigestPullReplyLine>          the requester's wait (digest_pull_reply_wait)

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/net/wire/first_request.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/wire/reply_wait.hpp"
#include "vyn/wire/io_error.hpp"

namespace vyn::wire {
class BrokerClient;
}  // namespace vyn::wire

namespace vyn::net::digestpull {

struct DigestPullRequest {
    std::string endpoint;  // the endpoint whose digest is pulled
    // Marks the request; writers put true and readers do not look at it.
    bool digest_pull = true;
    // The window, in turns, the serving node applies instead of its own
    // setting; left out when absent, and null reads as absent.
    std::optional<std::uint64_t> window_turns;
    std::string op_id;  // chosen by the requester; the server does not use it
    bool operator==(const DigestPullRequest&) const = default;
};

// `outcome` keeps any word: one outside the table reads as a failure.
struct DigestPullReply {
    std::string outcome;  // "ok", "no_digest" or "fail"
    std::string payload;  // ok: the SnapshotPayload text; fail: the reason
    bool operator==(const DigestPullReply&) const = default;
};

// Tagged by "kind": "request" | "reply".
using DigestPullRecord = std::variant<DigestPullRequest, DigestPullReply>;
// The requester's line type: a reply, tagged "reply"; any other line is skipped.
using DigestPullReplyLine = std::variant<DigestPullReply>;

DigestPullRequest digest_pull_request(std::string endpoint, std::optional<std::uint64_t> window_turns,
                                      std::string op_id);

// The label the requester's pump check names.
inline constexpr std::string_view digest_pull_label = "cross-node digest pull";
// The requester runs only on a broker client that bounds its waits
// (require_pump_brain with "cross-node digest pull"); otherwise it fails
// before opening a stream.
std::expected<void, ::vyn::wire::IoError> digest_pull_precheck(const ::vyn::wire::BrokerClient& client);

// The serving node's check before its access policy and any lookup: an
// endpoint that breaks the endpoint-id rule is answered "fail" with
// `endpoint id "<id>" refused: <the rule's text>` and never resolved.
std::expected<std::string_view, DigestPullReply> digest_pull_check(const DigestPullRequest& request);

DigestPullReply digest_pull_no_digest_reply();
// The digest service failed: "fail" with its text.
DigestPullReply digest_pull_fail_reply(std::string text);

// The requester's wait: the broker client's read deadline, restarted by data.
wire::ReplyWait<DigestPullReplyLine> digest_pull_reply_wait(std::chrono::steady_clock::time_point start,
                                                            std::chrono::milliseconds read_deadline);

// The pull's failure when the read deadline passes without data.
inline constexpr std::string_view digest_pull_never_answered =
    "the node never answered — it may be running a version without cross-node digest";

}  // namespace vyn::net::digestpull

VYN_NDJSON_EXTERN(vyn::net::digestpull::DigestPullRecord);
VYN_NDJSON_EXTERN(vyn::net::digestpull::DigestPullReplyLine);
