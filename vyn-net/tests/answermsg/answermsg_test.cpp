// The answer records and the answering command's reading of the receipt.
#include "vyn/net/answermsg/answermsg.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyn::net::wire::answermsg_test {
namespace {

TEST(AnswerRecord, IsWrittenWithItsKeysInOrderAndReadWithAnyClaim) {
    EXPECT_EQ(ndjson_encode_line(answer_record_new("k-0123456789ab", "b", true)),
              R"({"kind":"knock-answer","id":"k-0123456789ab","answerer":"b","outcome":"approved"})"
              "\n");
    EXPECT_EQ(answer_record_new("k-1", "b", false).outcome, "denied");
    EXPECT_EQ(ndjson_encode_line(answer_reply_applied()), "{\"outcome\":\"applied\"}\n");
    EXPECT_EQ(ndjson_encode_line(answer_reply_ignored()), "{\"outcome\":\"ignored\"}\n");

    const AnswerRecord expected{"knock-answer", "k-1", "b", {}, "maybe"};
    for (
        const char* line : {
            R"({"kind":"knock-answer","id":"k-1","answerer":"b","outcome":"maybe"})",
            R"({"kind":"knock-answer","id":"k-1","answerer":"b","outcome":"maybe","answerer_node_claimed":"n"})",
            R"({"kind":"knock-answer","id":"k-1","answerer":"b","outcome":"maybe","answerer_node_claimed":null})",
        }) {
        auto got = ndjson_decode_line<AnswerRecord>(line);
        ASSERT_TRUE(got.has_value()) << line;
        EXPECT_EQ(*got, expected);
    }
    for (const char* line : {
             R"({"kind":"knock-answer","id":"k-1","answerer":"b"})",
             R"({"kind":"knock-answer","id":"k-1","answerer":"b","outcome":true})",
             R"({"kind":"knock-answer","id":"k-1","answerer":"b","outcome":"a","answerer_node_claimed":5})",
             R"({"kind":"knock-answer","id":"k-1","id":"k-2","answerer":"b","outcome":"a"})",
         })
        EXPECT_FALSE(ndjson_decode_line<AnswerRecord>(line).has_value()) << line;
}

TEST(AnswerReading, TheReceiptOrItsAbsenceGivesTheAnsweringCommandsLine) {
    using R = ReplyWaitResult<AnswerReply>;
    using K = AnswerReading::Kind;
    auto reply = [](const char* word) { return R{R::Kind::Reply, AnswerReply{word}, {}}; };
    const std::string undelivered =
        "ANSWER_RECEIPT_UNDELIVERED: your answer STANDS and is written \u2014 only the receipt to alice's "
        "machine "
        "did not arrive (";
    const std::string tail =
        "). If they knocked with --send-receive, their side stays unopened until they knock again";
    const std::string no_answer = undelivered + "0123abcd\u2026 gave no answer, so nothing is known" + tail;
    struct Case {
        R result;
        bool approved;
        K kind;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {reply("applied"), true, K::Applied,
         "reach is TWO-way \u2014 alice had pre-authorized the reverse when they knocked, and their node has "
         "now "
         "opened it."},
        {reply("applied"), false, K::Applied, std::nullopt},
        {reply("ignored"), true, K::Ignored, std::nullopt},
        {reply("Applied"), true, K::NoAnswer, no_answer},
        {R{R::Kind::Ended, std::nullopt, {}}, false, K::NoAnswer, no_answer},
        {R{R::Kind::Silent, std::nullopt, {}}, true, K::Silent,
         undelivered +
             "0123abcd\u2026 took the receipt and answered nothing within the reply budget, so nothing is "
             "known "
             "\u2014 that node may be wedged or overloaded" +
             tail},
        {R{R::Kind::Failed, std::nullopt, "no route to node"}, true, K::Failed,
         undelivered + "no route to node" + tail},
    };
    for (const auto& c : cases) {
        const auto reading = answer_reading(c.result);
        EXPECT_EQ(reading.kind, c.kind);
        EXPECT_EQ(answer_reading_line(reading, c.approved, "alice", "0123abcdef012345"), c.line);
    }
}

}  // namespace
}  // namespace vyn::net::wire::answermsg_test
