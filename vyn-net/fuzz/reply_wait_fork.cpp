// The fork requester's reading of its wait, over a script of stream events:
// every word but "forked" is a refusal carrying the word and the detail.
#include "peer_request_properties.hpp"
#include "vyn/net/forkmsg/forkmsg.hpp"

// Compares the fork reading with the wait result it was made from, one case for each way a wait
// can finish. The checks run inside the callback, so they apply to each result the script hands
// over.
VYN_FUZZ_TARGET(reply_wait_fork) {
    using namespace vyn::net::wire;
    using Result = ReplyWaitResult<ForkReply>;
    vyn::fuzz::run_reply_script<ForkReply>(data, size, [](const Result& result) {
        const ForkReading reading = fork_reading(result);
        using K = ForkReading::Kind;
        switch (result.kind) {
            case Result::Kind::Reply:
                // The match is exact: a reply of "Forked" takes the else branch and must come back
                // as Refused with the word "Forked" and its detail unchanged.
                if (result.reply->outcome == "forked")
                    VYN_FUZZ_CHECK(reading.kind == K::Forked, "forked is forked");
                else
                    VYN_FUZZ_CHECK(reading.kind == K::Refused && reading.word == result.reply->outcome &&
                                       reading.detail == result.reply->detail,
                                   "any other word is a refusal with its word and detail");
                break;
            // An ended stream and a passed deadline must stay apart as NoAnswer and Silent.
            case Result::Kind::Ended:
                VYN_FUZZ_CHECK(reading.kind == K::NoAnswer, "the end is no answer");
                break;
            case Result::Kind::Silent:
                VYN_FUZZ_CHECK(reading.kind == K::Silent, "the deadline is silent");
                break;
            case Result::Kind::Failed:
                VYN_FUZZ_CHECK(reading.kind == K::Failed && reading.error == result.error,
                               "an error keeps its text");
                break;
        }
    });
    return 0;
}
