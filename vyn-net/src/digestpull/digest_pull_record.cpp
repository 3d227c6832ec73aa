#include "vyn/net/digestpull/digest_pull_record.hpp"

#include <array>
#include <utility>

#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::proto {

template <>
struct Codec<net::digestpull::DigestPullRequest> {
    using R = net::digestpull::DigestPullRequest;
    static constexpr auto fields = std::tuple{
        field("endpoint", &R::endpoint),
        field("digest_pull", &R::digest_pull),
        field("window_turns", &R::window_turns, omitted, default_none),
        field("op_id", &R::op_id),
    };
};

template <>
struct Codec<net::digestpull::DigestPullReply> {
    using R = net::digestpull::DigestPullReply;
    static constexpr auto fields = std::tuple{
        field("outcome", &R::outcome),
        field("payload", &R::payload),
    };
};

template <>
struct TaggedUnion<net::digestpull::DigestPullRecord> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words = kind_words<net::digestpull::DigestPullRecord>(
        kind<net::digestpull::DigestPullRequest>("request"), kind<net::digestpull::DigestPullReply>("reply"));
};

template <>
struct TaggedUnion<net::digestpull::DigestPullReplyLine> {
    static constexpr std::string_view tag = "kind";
    static constexpr auto words =
        kind_words<net::digestpull::DigestPullReplyLine>(kind<net::digestpull::DigestPullReply>("reply"));
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::digestpull::DigestPullRecord);
VYN_NDJSON_RECORD(vyn::net::digestpull::DigestPullReplyLine);

namespace vyn::net::digestpull {

DigestPullRequest digest_pull_request(std::string endpoint, std::optional<std::uint64_t> window_turns,
                                      std::string op_id) {
    return DigestPullRequest{std::move(endpoint), true, window_turns, std::move(op_id)};
}

std::expected<void, ::vyn::wire::IoError> digest_pull_precheck(const ::vyn::wire::BrokerClient& client) {
    return ::vyn::wire::require_pump_brain(client, digest_pull_label);
}

std::expected<std::string_view, DigestPullReply> digest_pull_check(const DigestPullRequest& request) {
    if (auto refused = wire::endpoint_id_refusal(request.endpoint))
        return std::unexpected(digest_pull_fail_reply(std::move(*refused)));
    return std::string_view(request.endpoint);
}

DigestPullReply digest_pull_no_digest_reply() {
    return DigestPullReply{"no_digest", ""};
}

DigestPullReply digest_pull_fail_reply(std::string text) {
    return DigestPullReply{"fail", std::move(text)};
}

wire::ReplyWait<DigestPullReplyLine> digest_pull_reply_wait(std::chrono::steady_clock::time_point start,
                                                            std::chrono::milliseconds read_deadline) {
    return wire::ReplyWait<DigestPullReplyLine>(start, read_deadline, wire::ReplyBudget::RestartsOnData);
}

}  // namespace vyn::net::digestpull
