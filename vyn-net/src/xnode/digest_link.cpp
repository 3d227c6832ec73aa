/*
 * Answers one digest request on one broker stream. digest_link_serve subscribes and reads broker
 * events until a request record arrives, the stream ends, the broker reports an error or a read
 * fails. A request goes to digest_link_request, which checks it, applies admission and sends at
 * most one reply line together with the finish mark. The DigestServeOutcome it returns is for the
 * local side and is separate from what the peer is sent.
 */
#include <fmt/format.h>

#include <variant>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/net/xnode/digest_pull_client.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::net::xnode {

namespace {

// The finish mark goes out with the bytes, so a stream gets one call of this and nothing after it.
// Empty bytes end the stream without a reply line.
std::expected<void, vyn::wire::IoError> digest_link_finish(vyn::wire::BrokerClient& c, std::uint64_t stream_id,
                                                           std::string_view bytes) {
    auto sent = vyn::wire::broker_net_stream_send(c, stream_id, bytes, std::nullopt, /*finish=*/true);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

std::expected<DigestServeOutcome, vyn::wire::IoError> digest_link_request(
    vyn::wire::BrokerClient& c, std::uint64_t stream_id, std::string_view peer_node,
    const digestpull::DigestPullRequest& request, const DigestLinkAnswerFn& answer) {
    using K = DigestServeOutcome::Kind;
    // An id that cannot name an endpoint is answered before any policy or lookup.
    auto checked = digestpull::digest_pull_check(request);
    if (!checked) {
        if (auto sent = digest_link_finish(c, stream_id, net::wire::ndjson_encode_line(
                                                             digestpull::DigestPullRecord{checked.error()}));
            !sent)
            return std::unexpected(sent.error());
        return DigestServeOutcome{K::Failed, {}, 0, checked.error().payload};
    }
    // A refusal ends the stream with no line, so the peer sees an empty end and no reason. This
    // stands before the call of answer, which therefore never runs for a refused peer.
    const auto admitted = policy::access::access_admit_surface(*checked, peer_node, "DIGEST", /*reply=*/false);
    if (admitted == policy::access::InboundAdmission::Refused) {
        if (auto sent = digest_link_finish(c, stream_id, {}); !sent) return std::unexpected(sent.error());
        return DigestServeOutcome{K::Refused, {}, 0, {}};
    }
    // An empty answer function is allowed: the peer then gets a fail reply and the caller a Failed
    // outcome with the same text.
    DigestLinkAnswer answered =
        answer ? answer(*checked, request.window_turns)
               : DigestLinkAnswer{digestpull::digest_pull_fail_reply("the digest hub is not reachable here"),
                                  {K::Failed, {}, 0, "the digest hub is not reachable here"}};
    // The outcome is returned only once the reply was sent; a failed send replaces even an Ok
    // outcome with its error.
    if (auto sent = digest_link_finish(
            c, stream_id, net::wire::ndjson_encode_line(digestpull::DigestPullRecord{answered.reply}));
        !sent)
        return std::unexpected(sent.error());
    return answered.outcome;
}

}  // namespace

std::string digest_serve_outcome_debug(const DigestServeOutcome& outcome) {
    using K = DigestServeOutcome::Kind;
    switch (outcome.kind) {
        case K::Ok:
            return fmt::format("Ok {{ endpoint: {}, turns: {} }}", proto::string_debug_form(outcome.endpoint),
                               outcome.turns);
        case K::NoDigest:
            return fmt::format("NoDigest({})", proto::string_debug_form(outcome.endpoint));
        case K::Failed:
            return fmt::format("Failed({})", proto::string_debug_form(outcome.text));
        case K::Refused:
            return "Refused";
        case K::BadRequest:
            return fmt::format("BadRequest({})", proto::string_debug_form(outcome.text));
    }
    return "BadRequest";
}

std::expected<DigestServeOutcome, vyn::wire::IoError> digest_link_serve(vyn::wire::BrokerClient& client,
                                                                        std::uint64_t stream_id,
                                                                        std::string_view peer_node,
                                                                        const DigestLinkAnswerFn& answer) {
    namespace vw = vyn::wire;
    if (auto sub = vw::broker_net_stream_subscribe(client, stream_id, 0); !sub) return std::unexpected(sub.error());
    std::optional<vw::Deadline> deadline;
    // Computed once, before the loop, so data does not extend it: with a 30 s read_deadline, half
    // a line at 29 s leaves 1 s for the rest. Without read_deadline no limit is set here.
    if (client.read_deadline) deadline = std::chrono::steady_clock::now() + *client.read_deadline;
    // Declared outside the loop so that a request line split over two chunks can be completed by
    // the second.
    net::wire::NdjsonDecoder<digestpull::DigestPullRecord> decoder;
    for (;;) {
        auto msg = vw::brain_event_loop(client, deadline);
        if (!msg) return std::unexpected(msg.error());
        if (auto* error = std::get_if<vw::ErrorEvent>(&*msg))
            return std::unexpected(vw::IoError{vw::IoError::Kind::Other, error->message, {}});
        if (auto* end = std::get_if<vw::NetStreamEof>(&*msg); end && end->stream_id == stream_id) {
            if (auto sent = digest_link_finish(client, stream_id, {}); !sent) return std::unexpected(sent.error());
            return DigestServeOutcome{DigestServeOutcome::Kind::BadRequest, {}, 0, "stream ended before a request"};
        }
        auto* data = std::get_if<vw::StreamDataMsg>(&*msg);
        if (!data || data->stream_id != stream_id) continue;
        // Other record kinds are skipped, and the first request ends the serve: records after it
        // in the batch are not looked at.
        for (auto& record : net::wire::ndjson_decode_batch(decoder, data->bytes))
            if (auto* request = std::get_if<digestpull::DigestPullRequest>(&record))
                return digest_link_request(client, stream_id, peer_node, *request, answer);
    }
}

}  // namespace vyn::net::xnode
