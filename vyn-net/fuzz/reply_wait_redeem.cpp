// The redeeming side's reading of its wait, over a script of stream events:
// redeemed only with a target, refused only for "refused".
#include "peer_request_properties.hpp"
#include "vyn/net/redeemmsg/redeemmsg.hpp"

// States each rule as an equality of two conditions, so a reading given wrongly and a reading
// withheld wrongly both fail.
VYN_FUZZ_TARGET(reply_wait_redeem) {
    using namespace vyn::net::wire;
    using Result = ReplyWaitResult<RedeemReply>;
    vyn::fuzz::run_reply_script<RedeemReply>(data, size, [](const Result& result) {
        const RedeemReading reading = redeem_reading(result);
        using K = RedeemReading::Kind;
        const bool reply = result.kind == Result::Kind::Reply;
        // A reply of "redeemed" without a target must not read as Redeemed, and the checks below
        // also rule out Refused, Silent and Failed for it. The reply flag comes first to guard the
        // dereference.
        VYN_FUZZ_CHECK((reading.kind == K::Redeemed) ==
                           (reply && result.reply->outcome == "redeemed" && result.reply->target.has_value()),
                       "redeemed only as \"redeemed\" with a target");
        VYN_FUZZ_CHECK((reading.kind == K::Refused) == (reply && result.reply->outcome == "refused"),
                       "refused only as \"refused\"");
        VYN_FUZZ_CHECK(reading.reply.has_value() == (reading.kind == K::Redeemed),
                       "a grant only when redeemed");
        VYN_FUZZ_CHECK((reading.kind == K::Silent) == (result.kind == Result::Kind::Silent),
                       "silent at the deadline");
        VYN_FUZZ_CHECK((reading.kind == K::Failed) == (result.kind == Result::Kind::Failed),
                       "failed on an error");
    });
    return 0;
}
