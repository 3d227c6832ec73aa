// How a pairing attempt's end becomes the "pair-joined" reply.

#include "vyn/wire/pair_join.hpp"

#include <gtest/gtest.h>

#include "record_table.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::wire {
namespace {

using test_support::written;
using Kind = PairJoinError::Kind;

// Each row is compared with the reply's exact text, so a reordered key, a changed word or a key
// that appears when it should be left out fails here.
TEST(PairJoin, EachFailureGivesItsClassTextAndWait) {
    struct Case {
        PairJoinError failure;
        std::string_view reply;
    };
    // The written order is ok, class, retry_after_secs, detail. A wait of 0 is still a wait:
    // rate_limited(0) writes the key and "retry in 0s", while nullopt drops the key and changes
    // the detail. Rows whose text holds `)"`, as in `(wrong code?)"`, use the delimiter j, since a
    // plain raw string would end there.
    const Case cases[] = {
        {PairJoinError::no_seed_holder("rendezvous found no member"),
         R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: rendezvous found no member"})"},
        {PairJoinError::wrong_code(),
         R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
        {PairJoinError::rate_limited(30),
         R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
        {PairJoinError::rate_limited(0),
         R"({"ok":false,"class":"rate-limited","retry_after_secs":0,"detail":"rate-limited — retry in 0s"})"},
        // Without a wait the member is busy, and no wait is made up.
        {PairJoinError::rate_limited(std::nullopt),
         R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
        {PairJoinError::unknown_subnet("home"),
         R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'home'"})"},
        {PairJoinError::clock_skew(),
         R"({"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})"},
        {PairJoinError::expired_code(),
         R"j({"ok":false,"class":"expired-code","detail":"pairing confirmation failed (the code has expired)"})j"},
        {PairJoinError::other("stream reset by peer"),
         R"({"ok":false,"class":"other","detail":"stream reset by peer"})"},
        {PairJoinError::other(std::string(pair_meet_expired_text)),
         R"({"ok":false,"class":"other","detail":"the meet expired (the 5-minute wait-for-code window lapsed) — )"
         R"(re-run `vyn subnet join`"})"},
        // Only a rate limit carries a wait, whatever else a failure holds.
        {PairJoinError{Kind::WrongCode, {}, 12},
         R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
    };
    for (const auto& c : cases) {
        // The failure's own text labels the row in a report; the two wrong-code rows share one
        // label.
        SCOPED_TRACE(c.failure.text());
        const PairJoinReply reply = pair_join_failed(c.failure);
        EXPECT_EQ(written(reply), c.reply);
        // The reply says what the failure says.
        EXPECT_EQ(reply.detail, c.failure.text());
        // The class word depends on the kind alone, not on the detail or the wait.
        EXPECT_EQ(reply.failure_class, pair_join_class_word(c.failure.kind));
    }
}

// On success the class and wait keys are left out rather than written as null, and the subnet's
// name, spaces included, goes into the detail between single quotes.
TEST(PairJoin, SuccessNamesTheSubnetAndCarriesNoClass) {
    const PairJoinReply reply = pair_join_succeeded("home lab");
    EXPECT_EQ(written(reply), R"({"ok":true,"detail":"joined subnet 'home lab'"})");
}

}  // namespace
}  // namespace vyn::wire
