// The answering command's reading of the receipt, over a script of stream
// events: no receipt, of any kind, gives the undelivered line.
#include "peer_request_properties.hpp"
#include "vyn/net/answermsg/answermsg.hpp"

// Puts every result of the scripted wait through two steps, result to reading and reading to
// printed line, and checks both against the raw outcome word.
VYN_FUZZ_TARGET(reply_wait_answer) {
    using namespace vyn::net::wire;
    using Result = ReplyWaitResult<AnswerReply>;
    vyn::fuzz::run_reply_script<AnswerReply>(data, size, [](const Result& result) {
        const AnswerReading reading = answer_reading(result);
        using K = AnswerReading::Kind;
        // The kind is tested first, since the reply is dereferenced only for a Reply. An end, a
        // silence or an error therefore counts as no receipt.
        const bool receipt = result.kind == Result::Kind::Reply &&
                             (result.reply->outcome == "applied" || result.reply->outcome == "ignored");
        VYN_FUZZ_CHECK(receipt == (reading.kind == K::Applied || reading.kind == K::Ignored),
                       "a receipt only for its two words");
        // With a receipt, approval matters: applied with approved true gives a line, while applied
        // with false, or ignored with either, gives none.
        for (bool approved : {false, true}) {
            const auto line = answer_reading_line(reading, approved, "alice", "0123abcdef");
            if (!receipt)
                VYN_FUZZ_CHECK(line && line->starts_with("ANSWER_RECEIPT_UNDELIVERED: "),
                               "no receipt is reported undelivered");
            else
                VYN_FUZZ_CHECK(line.has_value() == (approved && reading.kind == K::Applied),
                               "the TWO-way line only for an approval applied");
        }
    });
    return 0;
}
