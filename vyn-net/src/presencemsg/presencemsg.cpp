/*
 * Maps presence questions and replies to their wire records and turns the result of waiting for a
 * reply into a reading. The asking side builds a record and later calls presence_reading; the
 * answering side can settle a bad target with presence_target_refusal and sends its state as a
 * word. Both directions share the spellings in presence_word, and whatever is not recognised
 * becomes Unknown.
 */
#include "vyn/net/presencemsg/presencemsg.hpp"

#include <utility>

#include "../peerreq/claimed_codec.hpp"
#include "vyn/net/wire/ndjson_codec.hpp"
#include "vyn/proto/endpoint_id.hpp"

namespace vyn::proto {

// No null_reads_as_absent: only the claimed node id takes null.
template <>
struct Codec<net::wire::PresenceRecord> {
    using M = net::wire::PresenceRecord;
    // The claimed node id is checked for its type only: its codec accepts a string or null and
    // returns an empty value for both.
    static constexpr auto fields = std::tuple{
        field("kind", &M::kind),
        field("id", &M::id),
        field("asker", &M::asker),
        field("asker_node_claimed", &M::asker_node_claimed, omitted, default_empty),
        field("target", &M::target),
    };
};

template <>
struct Codec<net::wire::PresenceReply> {
    static constexpr auto fields = std::tuple{field("presence", &net::wire::PresenceReply::presence)};
};

}  // namespace vyn::proto

VYN_NDJSON_RECORD(vyn::net::wire::PresenceRecord);
VYN_NDJSON_RECORD(vyn::net::wire::PresenceReply);

namespace vyn::net::wire {

PresenceRecord presence_record_new(std::string id, std::string asker, std::string target) {
    // The values follow the order of the struct's members, with the claimed node id left empty in
    // fourth place.
    return PresenceRecord{"presence", std::move(id), std::move(asker), {}, std::move(target)};
}

std::string_view presence_word(Presence presence) {
    switch (presence) {
        case Presence::Listening:
            return "listening";
        case Presence::Busy:
            return "busy";
        case Presence::Offline:
            return "offline";
        case Presence::Unknown:
            // Leaves the switch for the shared return, so a value outside the enumerators also
            // gives "unknown".
            break;
    }
    return "unknown";
}

Presence presence_from_word(std::string_view word) {
    // A new state has to be added to this list as well, or its word reads back as Unknown. The
    // comparison is exact, so "Busy" is Unknown too.
    for (auto p : {Presence::Listening, Presence::Busy, Presence::Offline})
        if (presence_word(p) == word) return p;
    return Presence::Unknown;
}

PresenceReply presence_reply_new(Presence presence) {
    return PresenceReply{std::string(presence_word(presence))};
}

std::optional<Presence> presence_target_refusal(const PresenceRecord& record) {
    // A target that is not a valid endpoint id is answered as offline; an empty optional means
    // only that the target was not refused here.
    if (!proto::validate_endpoint_id(record.target)) return Presence::Offline;
    return std::nullopt;
}

PresenceReading presence_reading(const ReplyWaitResult<PresenceReply>& result) {
    using K = PresenceReading::Kind;
    using R = ReplyWaitResult<PresenceReply>::Kind;
    switch (result.kind) {
        case R::Reply:
            // The reply is dereferenced for this kind alone.
            return {K::Answered, presence_from_word(result.reply->presence), {}};
        case R::Ended:
            // A wait that ended without a reply still counts as answered, with an unknown state,
            // whereas silence is reported as NoAnswer.
            return {K::Answered, Presence::Unknown, {}};
        case R::Silent:
            return {K::NoAnswer, Presence::Unknown, {}};
        case R::Failed:
            break;
    }
    return {K::Failed, Presence::Unknown, result.error};
}

}  // namespace vyn::net::wire
