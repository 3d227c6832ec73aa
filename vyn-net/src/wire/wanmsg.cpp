/*
 * Encodes messages sent between nodes and their replies, and interprets both. On the receiving
 * side wan_message_opener tells such a message from the web records by its keys,
 * wan_message_of_opener decodes it, and wan_receiver_target checks whom it is for. A reply carries
 * its outcome as a word from one table, and wan_send_reading turns that word, or the lack of a
 * reply, into what the sender may conclude.
 */
#include "vyn/net/wire/wanmsg.hpp"

#include <array>
#include <utility>

#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::proto {

template <>
struct Codec<net::wire::WanMessage> {
    using M = net::wire::WanMessage;
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field("target", &M::target),
        field("from", &M::from),
        field("body", &M::body),
        field("op_id", &M::op_id),
        field("sender_proven", &M::sender_proven, omitted, default_none),
        field("sender_origin", &M::sender_origin, omitted, default_none),
    };
};

template <>
struct Codec<net::wire::WanReply> {
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{field("outcome", &net::wire::WanReply::outcome),
                                              field("parked", &net::wire::WanReply::parked, omitted, default_none)};
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::wire::WanMessage);
VYN_NDJSON_RECORD(vyn::net::wire::WanReply);

namespace vyn::net::wire {

namespace {

// Both lookups below use this table, so a word written here is also the word read back. An outcome
// without a row would be sent as an empty word, which the sender reads as unconfirmed.
constexpr std::array outcome_words{
    std::pair{WanOutcome::Refused, std::string_view("refused")},
    std::pair{WanOutcome::NoPerch, std::string_view("no_perch")},
    std::pair{WanOutcome::Duplicate, std::string_view("duplicate")},
    std::pair{WanOutcome::Delivered, std::string_view("delivered")},
    std::pair{WanOutcome::Spooled, std::string_view("spooled")},
};

}  // namespace

std::string_view wan_outcome_word(WanOutcome outcome) {
    for (const auto& [o, word] : outcome_words)
        if (o == outcome) return word;
    return {};
}

std::optional<WanOutcome> wan_outcome_from_word(std::string_view word) {
    for (const auto& [o, w] : outcome_words)
        if (w == word) return o;
    return std::nullopt;
}

WanReply wan_reply(WanOutcome outcome) {
    return WanReply{std::string(wan_outcome_word(outcome))};
}

std::string_view sender_origin_word(SenderOrigin origin) {
    return origin == SenderOrigin::User ? "user" : "agent";
}

SenderOrigin sender_origin(const WanMessage& message) {
    // Anything but exactly "user" counts as an agent: a missing origin, an unknown word, or "User"
    // with a capital.
    return message.sender_origin == "user" ? SenderOrigin::User : SenderOrigin::Agent;
}

// The view points into message.target, so the message must outlive it and stay unchanged. An
// invalid id is answered as NoPerch.
std::expected<std::string_view, WanOutcome> wan_receiver_target(const WanMessage& message) {
    if (!proto::validate_endpoint_id(message.target)) return std::unexpected(WanOutcome::NoPerch);
    return std::string_view(message.target);
}

bool wan_message_opener(std::string_view first_line) {
    // The bounded reader: a pinned first line may be 64 KiB of brackets.
    auto opener = store::parse_strict_json<nlohmann::json>(first_line);
    if (!opener || !opener->is_object()) return false;
    // A string kind marks a tagged record such as {"kind":"web"}; a kind of another type does not
    // rule the line out.
    if (auto kind = opener->find("kind"); kind != opener->end() && kind->is_string()) return false;
    // Looks only for the two keys, not at their types, so decoding the opener can still fail
    // afterwards.
    return opener->contains("target") && opener->contains("op_id");
}

std::expected<WanMessage, proto::RecordError> wan_message_of_opener(const proto::Json& opener) {
    return proto::decode_value<WanMessage>(opener);
}

WanSendReading wan_send_reading(const ReplyWaitResult<WanReply>& result) {
    using K = WanSendReading::Kind;
    switch (result.kind) {
        case ReplyWaitResult<WanReply>::Kind::Reply:
            break;
        case ReplyWaitResult<WanReply>::Kind::Ended:
            return {K::Unconfirmed, {}, {}};
        case ReplyWaitResult<WanReply>::Kind::Silent:
            return {K::PeerSilent, {}, {}};
        case ReplyWaitResult<WanReply>::Kind::Failed:
            return {K::Failed, {}, result.error};
    }
    // result.reply is read only here, after the other kinds have returned.
    const auto outcome = wan_outcome_from_word(result.reply->outcome);
    // A word this node does not know leaves the fate of the message open, so it reads as
    // Unconfirmed and not as a failure.
    if (!outcome) return {K::Unconfirmed, {}, {}};
    switch (*outcome) {
        case WanOutcome::Refused:
            return {K::Refused, {}, {}};
        case WanOutcome::NoPerch:
            return {K::NoPerch, {}, {}};
        case WanOutcome::Duplicate:
        case WanOutcome::Delivered:
        case WanOutcome::Spooled:
            break;
    }
    // The three remaining outcomes all read as Delivered, and the word keeps them apart: a
    // "spooled" reply gives Delivered with "spooled".
    return {K::Delivered, std::string(wan_outcome_word(*outcome)), {}};
}

}  // namespace vyn::net::wire
