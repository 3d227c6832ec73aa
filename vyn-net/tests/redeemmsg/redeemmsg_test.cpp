// The redeem records, the serving side's gate and the redeeming side's five
// results; the code never shows in an error or a debug form.
#include "vyn/net/redeemmsg/redeemmsg.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace vyn::net::wire::redeemmsg_test {
namespace {

using namespace std::chrono_literals;

// Expected lines are compared as whole strings, so key order, the lack of spaces and the closing
// newline are all part of the wire form.
TEST(RedeemRecord, IsWrittenWithItsKeysInOrderAndFlagsOnlyWhenSet) {
    EXPECT_EQ(ndjson_encode_line(redeem_record_new("redeem-5", "c0de", "worker", false)),
              R"({"kind":"redeem","id":"redeem-5","code":"c0de","redeemer":"worker"})"
              "\n");
    // An empty redeemer is still written as "", whereas as_user gets a key when it is true and
    // none when it is false, as in the line before.
    EXPECT_EQ(ndjson_encode_line(redeem_record_new("redeem-5", "c0de", "", true)),
              R"({"kind":"redeem","id":"redeem-5","code":"c0de","redeemer":"","as_user":true})"
              "\n");
    EXPECT_EQ(ndjson_encode_line(redeem_reply_refused()), "{\"outcome\":\"refused\"}\n");
    // The two booleans stand for admit_node and reverse_requested in that order; this call and the
    // next set one each, so swapped arguments would show.
    EXPECT_EQ(ndjson_encode_line(redeem_reply_redeemed("b", {"MSG", "WEB"}, true, false)),
              R"({"outcome":"redeemed","target":"b","granted":["MSG","WEB"],"admit_node":true})"
              "\n");
    // An empty granted list is left out altogether instead of being written as [].
    EXPECT_EQ(ndjson_encode_line(redeem_reply_redeemed("b", {}, false, true)),
              R"({"outcome":"redeemed","target":"b","reverse_requested":true})"
              "\n");
}

TEST(RedeemRecord, IdsCountMillisecondsAndNeverGoBelowZero) {
    EXPECT_EQ(redeem_record_id(std::chrono::system_clock::time_point{1'700'000'000'123ms}),
              "redeem-1700000000123");
    // Five seconds before the epoch would count as -5000, so the id is held at 0 and carries no
    // minus sign.
    EXPECT_EQ(redeem_record_id(std::chrono::system_clock::time_point{} - 5s), "redeem-0");
}

TEST(RedeemRecord, NullStandsOnlyForTheClaimAndTheTarget) {
    const RedeemRecord expected{"redeem", "r-1", "secret-code-77", "w", {}, false};
    // No claim, a claim of "n" and a null claim all compare equal to the same expected record, so
    // the claim makes no difference to equality.
    for (
        const char* line : {
            R"({"kind":"redeem","id":"r-1","code":"secret-code-77","redeemer":"w"})",
            R"({"kind":"redeem","id":"r-1","code":"secret-code-77","redeemer":"w","redeemer_node_claimed":"n"})",
            R"({"kind":"redeem","id":"r-1","code":"secret-code-77","redeemer":"w","redeemer_node_claimed":null})",
        }) {
        auto got = ndjson_decode_line<RedeemRecord>(line);
        ASSERT_TRUE(got.has_value()) << line;
        EXPECT_TRUE(*got == expected) << redeem_record_safe_form(*got);
    }
    // In order: null for a flag, null for the redeemer, a missing redeemer, a code given twice
    // with the same value, and a claim of the wrong type.
    for (
        const char* line : {
            R"({"kind":"redeem","id":"r-1","code":"secret-code-77","redeemer":"w","as_user":null})",
            R"({"kind":"redeem","id":"r-1","code":"secret-code-77","redeemer":null})",
            R"({"kind":"redeem","id":"r-1","code":"secret-code-77"})",
            R"({"kind":"redeem","id":"r-1","code":"secret-code-77","code":"secret-code-77","redeemer":"w"})",
            R"({"kind":"redeem","id":"r-1","code":"secret-code-77","redeemer":"w","redeemer_node_claimed":1})",
        }) {
        auto got = ndjson_decode_line<RedeemRecord>(line);
        ASSERT_FALSE(got.has_value()) << line;
        // The search is for a piece of the code, so an error that quotes part of the input fails
        // as well as one that quotes it whole.
        EXPECT_EQ(got.error().text().find("secret"), std::string::npos) << got.error().text();
    }
    auto reply =
        ndjson_decode_line<RedeemReply>(R"({"outcome":"redeemed","target":null,"reverse_opened":true})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->target, std::nullopt);
    // Unlike target, a flag takes neither null nor, on the next line, a string.
    EXPECT_FALSE(ndjson_decode_line<RedeemReply>(R"({"outcome":"redeemed","target":"b","admit_node":null})"));
    EXPECT_FALSE(ndjson_decode_line<RedeemReply>(R"({"outcome":"redeemed","reverse_opened":"yes"})"));
}

TEST(RedeemRecord, TheDebugFormHidesTheCode) {
    const auto record = redeem_record_new("redeem-1", "5ecret-c0de", "w", false);
    std::ostringstream os;
    PrintTo(record, &os);
    EXPECT_EQ(os.str(), "RedeemRecord{kind=redeem, id=redeem-1, code=<redacted>, redeemer=w}");
    // GoogleTest prints values through PrintTo, so a failed comparison of two records would not
    // put the code in the test log either.
    EXPECT_EQ(::testing::PrintToString(record).find("5ecret"), std::string::npos);
}

TEST(RedeemSubject, ANamelessOrBadRedeemerIsRefusedBeforeAnyLookup) {
    // as_user decides first: with it set, the name "ignored" is dropped and the subject is the
    // user with an empty name. Without it the name must be usable, so empty, blank, path-like and
    // "@" names give nullopt.
    const std::pair<RedeemRecord, std::optional<RedeemSubject>> cases[] = {
        {redeem_record_new("r", "c", "worker-1", false), RedeemSubject{false, "worker-1"}},
        {redeem_record_new("r", "c", "", true), RedeemSubject{true, ""}},
        {redeem_record_new("r", "c", "ignored", true), RedeemSubject{true, ""}},
        {redeem_record_new("r", "c", "", false), std::nullopt},
        {redeem_record_new("r", "c", " \t ", false), std::nullopt},
        {redeem_record_new("r", "c", "../x", false), std::nullopt},
        {redeem_record_new("r", "c", "a@node", false), std::nullopt},
    };
    for (const auto& [record, subject] : cases)
        EXPECT_EQ(redeem_subject(record), subject) << "[" << record.redeemer << "]";
}

TEST(RedeemReading, FiveResults) {
    using R = ReplyWaitResult<RedeemReply>;
    using K = RedeemReading::Kind;
    // value() throws on a line that does not decode, so a mistyped test line fails the test and
    // cannot pass for NoAnswer.
    auto reply = [](const char* line) {
        return R{R::Kind::Reply, ndjson_decode_line<RedeemReply>(line).value(), {}};
    };
    // Redeemed needs the exact lower-case outcome and a target; lacking either, the reply reads as
    // NoAnswer. A refusal needs nothing beyond its outcome, and its unknown key is ignored. A wait
    // that ended without a reply shares NoAnswer with unknown outcomes, while Silent and Failed
    // keep kinds of their own.
    const std::pair<R, K> cases[] = {
        {reply(R"({"outcome":"redeemed","target":"b","granted":["MSG"]})"), K::Redeemed},
        {reply(R"({"outcome":"redeemed"})"), K::NoAnswer},
        {reply(R"({"outcome":"Redeemed","target":"b"})"), K::NoAnswer},
        {reply(R"({"outcome":"refused","extra":1})"), K::Refused},
        {reply(R"({"outcome":"later"})"), K::NoAnswer},
        {R{R::Kind::Ended, std::nullopt, {}}, K::NoAnswer},
        {R{R::Kind::Silent, std::nullopt, {}}, K::Silent},
        {R{R::Kind::Failed, std::nullopt, "broker gone"}, K::Failed},
    };
    for (const auto& [result, kind] : cases)
        EXPECT_EQ(redeem_reading(result).kind, kind) << (result.reply ? result.reply->outcome : "(none)");
    // A redeemed reading hands the decoded reply on, so the caller can act on the target and the
    // flags without decoding again.
    const auto redeemed =
        redeem_reading(reply(R"({"outcome":"redeemed","target":"b","reverse_requested":true})"));
    ASSERT_TRUE(redeemed.reply.has_value());
    EXPECT_EQ(redeemed.reply->target, "b");
    EXPECT_TRUE(redeemed.reply->reverse_requested);
    EXPECT_EQ(redeem_reading(R{R::Kind::Failed, std::nullopt, "broker gone"}).error, "broker gone");
}

}  // namespace
}  // namespace vyn::net::wire::redeemmsg_test
