#include "vyn/net/digestpull/snapshot_payload.hpp"

#include <utility>

#include <fmt/format.h>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::proto {

template <>
struct Codec<net::digestpull::SnapshotPayload> {
    using R = net::digestpull::SnapshotPayload;
    static constexpr auto fields = std::tuple{
        field("digest", &R::digest),
        field("version", &R::version),
    };
};

}  // namespace vyn::proto

namespace vyn::net::digestpull {

std::string snapshot_payload_text(const SnapshotPayload& snapshot) {
    return proto::encode_record(snapshot).dump(-1, ' ', false, proto::Json::error_handler_t::replace);
}

std::expected<SnapshotPayload, std::string> snapshot_payload_parse(std::string_view text) {
    // The stored-document reader: bounded nesting, no repeated key, UTF-8
    // only; and the ordered form the digest's codec reads.
    auto document = store::parse_stored_json(text);
    if (!document) return std::unexpected(document.error().text_without_input());
    auto snapshot = proto::decode_record<SnapshotPayload>(*document);
    if (!snapshot) return std::unexpected(snapshot.error().text());
    return std::move(*snapshot);
}

DigestPullReply digest_pull_ok_reply(const SnapshotPayload& snapshot) {
    return DigestPullReply{"ok", snapshot_payload_text(snapshot)};
}

DigestPullReading digest_pull_reading(const wire::ReplyWaitResult<DigestPullReplyLine>& result) {
    using K = DigestPullReading::Kind;
    using W = wire::ReplyWaitResult<DigestPullReplyLine>::Kind;
    switch (result.kind) {
        case W::Reply:
            break;
        case W::Ended:
            return {K::Unanswered, {}, {}};
        case W::Silent:
            return {K::NeverAnswered, {}, std::string(digest_pull_never_answered)};
        case W::Failed:
            return {K::StreamFailed, {}, result.error};
    }
    const DigestPullReply& reply = std::get<0>(*result.reply);
    if (reply.outcome == "ok") {
        auto snapshot = snapshot_payload_parse(reply.payload);
        if (!snapshot)
            return {K::Failed, {}, fmt::format("unreadable snapshot payload: {}", snapshot.error())};
        return {K::Snapshot, std::move(*snapshot), {}};
    }
    if (reply.outcome == "no_digest") return {K::NoDigest, {}, {}};
    return {K::Failed, {}, reply.payload};
}

}  // namespace vyn::net::digestpull
