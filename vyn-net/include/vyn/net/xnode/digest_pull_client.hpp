#pragma once
// The digest link: one node reads the transcript digest of an endpoint that
// another node hosts, one request line and at most one reply line on one
// stream of the peer wire.
//
// The asking side (`digest_pull_request`) opens the stream, writes the
// request with its side finished and waits on a pump-mode client whose read
// deadline renews with every chunk of data; a peer that keeps the stream
// silent ends as NeverAnswered.
//
// The answering side (`digest_link_serve`) runs on the brain's dispatch
// worker: it reads the first request (lines that do not decode and replies
// are skipped; nothing after the request is read), refuses silently (an empty,
// finished stream) an asker that the access policy refuses for "DIGEST", and
// otherwise writes the reply that the local digest hub's snapshot gives.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/net/digestpull/snapshot_payload.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/io_error.hpp"

namespace vyn::net::xnode {

std::expected<digestpull::DigestPullReading, vyn::wire::IoError> digest_pull_request(
    vyn::wire::BrokerClient& client, const Peer& peer, std::string_view endpoint,
    std::optional<std::uint64_t> window_turns, std::string_view op_id, std::optional<vyn::wire::OpStamp> stamp);

struct DigestServeOutcome {
    enum class Kind { Ok, NoDigest, Failed, Refused, BadRequest } kind = Kind::BadRequest;
    std::string endpoint;    // Ok, NoDigest
    std::uint64_t turns = 0; // Ok
    std::string text;        // Failed: the error; BadRequest: why
    bool operator==(const DigestServeOutcome&) const = default;
};
// `Ok { endpoint: "ep1", turns: 3 }`, `NoDigest("ep1")`, `Failed("…")`, `Refused`, `BadRequest("…")`.
std::string digest_serve_outcome_debug(const DigestServeOutcome& outcome);

// The reply for one admitted request and the outcome it stands for.
struct DigestLinkAnswer {
    digestpull::DigestPullReply reply;
    DigestServeOutcome outcome;
};
using DigestLinkAnswerFn =
    std::function<DigestLinkAnswer(std::string_view endpoint, std::optional<std::uint64_t> window_turns)>;

// The wait for the request is counted once, from the client's read deadline
// (no bound on a client without one). A failed wait, a broker "error" and a
// failed send are errors.
std::expected<DigestServeOutcome, vyn::wire::IoError> digest_link_serve(vyn::wire::BrokerClient& client,
                                                                        std::uint64_t stream_id,
                                                                        std::string_view peer_node,
                                                                        const DigestLinkAnswerFn& answer);

}  // namespace vyn::net::xnode
