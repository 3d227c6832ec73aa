// The asking side's reading of a presence wait, over a script of stream
// events: the end is Unknown, the deadline no answer, a word its value.
#include "peer_request_properties.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"

// Checks the reading for each way the wait can finish, then turns an answered presence back into
// its word to show that no near spelling was accepted.
VYN_FUZZ_TARGET(reply_wait_presence) {
    using namespace vyn::net::wire;
    using Result = ReplyWaitResult<PresenceReply>;
    vyn::fuzz::run_reply_script<PresenceReply>(data, size, [](const Result& result) {
        const PresenceReading reading = presence_reading(result);
        using K = PresenceReading::Kind;
        switch (result.kind) {
            case Result::Kind::Reply:
                VYN_FUZZ_CHECK(reading.kind == K::Answered &&
                                   reading.presence == presence_from_word(result.reply->presence),
                               "a reply is its word's value");
                break;
            case Result::Kind::Ended:
                // An end counts as an answer whose value is Unknown, so Unknown alone does not
                // tell that a reply came.
                VYN_FUZZ_CHECK(reading.kind == K::Answered && reading.presence == Presence::Unknown,
                               "the end is Unknown");
                break;
            case Result::Kind::Silent:
                VYN_FUZZ_CHECK(reading.kind == K::NoAnswer, "the deadline is no answer");
                break;
            case Result::Kind::Failed:
                VYN_FUZZ_CHECK(reading.kind == K::Failed && reading.error == result.error,
                               "an error keeps its text");
                break;
        }
        // The reply can be dereferenced here because the switch has already tied an ended wait to
        // Unknown, and silence and errors to kinds other than Answered. Only a Reply can get this
        // far.
        if (reading.kind == K::Answered && reading.presence != Presence::Unknown)
            VYN_FUZZ_CHECK(presence_word(reading.presence) == result.reply->presence,
                           "only exact words count");
    });
    return 0;
}
