// The knocking command's reading of its wait, over a script of stream
// events: every end has its reading and its line, naming the knocked node.
#include "peer_request_properties.hpp"
#include "vyn/net/knockmsg/knockmsg.hpp"

// Derives a reading from each wait result and a line from that reading, then checks the two
// together. The switch ties the reading to how the wait finished, and the checks after it hold for
// every kind.
VYN_FUZZ_TARGET(reply_wait_knock) {
    using namespace vyn::net::wire;
    using Result = ReplyWaitResult<KnockReply>;
    vyn::fuzz::run_reply_script<KnockReply>(data, size, [](const Result& result) {
        const KnockReading reading = knock_reading(result);
        const auto line = knock_reading_line(reading, "0123abcdef");
        using K = KnockReading::Kind;
        switch (result.kind) {
            case Result::Kind::Reply: {
                const auto word = knock_outcome_from_word(result.reply->outcome);
                // Both directions are checked: a word the table knows may give any kind but
                // Unconfirmed, and a word it lacks must give exactly that.
                VYN_FUZZ_CHECK(word ? reading.kind != K::Unconfirmed : reading.kind == K::Unconfirmed,
                               "an unknown word is unconfirmed, a known one is not");
                VYN_FUZZ_CHECK((reading.kind == K::Queued) == (result.reply->outcome == "queued"),
                               "queued only for \"queued\"");
                break;
            }
            case Result::Kind::Ended:
                VYN_FUZZ_CHECK(reading.kind == K::Unconfirmed, "the end is unconfirmed");
                break;
            case Result::Kind::Silent:
                VYN_FUZZ_CHECK(reading.kind == K::PeerSilent, "silence is silent");
                break;
            case Result::Kind::Failed:
                VYN_FUZZ_CHECK(reading.kind == K::Failed && line == result.error, "an error keeps its text");
                break;
        }
        VYN_FUZZ_CHECK(line.has_value() != (reading.kind == K::Queued), "a line for every end but queued");
        // The ten-digit id is shortened to its first eight digits and an ellipsis. Failed is left
        // out because its line is the error text itself, which need not name a node.
        if (line && reading.kind != K::Failed)
            VYN_FUZZ_CHECK(line->find("0123abcd\u2026") != std::string::npos, "the line names the node");
    });
    return 0;
}
