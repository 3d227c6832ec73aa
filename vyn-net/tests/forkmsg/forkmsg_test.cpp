// The fork records, the outcome words and details, the serving side's gate
// and the requester's reading.
#include "vyn/net/forkmsg/forkmsg.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vyn::net::wire::forkmsg_test {
namespace {

using namespace std::chrono_literals;

TEST(ForkRecord, IsWrittenWithItsKeysInOrderAndReadWithAnyClaim) {
    // The id is the clock's milliseconds since the epoch behind a fixed prefix, so 42 ms gives
    // fork-42.
    EXPECT_EQ(fork_record_id(std::chrono::system_clock::time_point{42ms}), "fork-42");
    // A clock set before the epoch is held at zero: minus 1 ms gives fork-0, so no minus sign gets
    // into the id.
    EXPECT_EQ(fork_record_id(std::chrono::system_clock::time_point{} - 1ms), "fork-0");
    // The text is compared byte for byte, so a change in key order, an added key or a lost closing
    // newline fails here.
    EXPECT_EQ(ndjson_encode_line(fork_record_new("fork-42", "src", "copy", "team")),
              R"({"kind":"fork","op_id":"fork-42","source":"src","new_id":"copy","subnet":"team"})"
              "\n");
    // One expected record serves all three lines: a claimed node that is absent, a string or null
    // must make no difference to equality.
    const ForkRecord expected{"fork", "o", "s", "n", "t", {}};
    for (
        const char* line : {
            R"({"kind":"fork","op_id":"o","source":"s","new_id":"n","subnet":"t"})",
            R"({"kind":"fork","op_id":"o","source":"s","new_id":"n","subnet":"t","requester_node_claimed":"x"})",
            R"({"kind":"fork","op_id":"o","source":"s","new_id":"n","subnet":"t","requester_node_claimed":null})",
        }) {
        auto got = ndjson_decode_line<ForkRecord>(line);
        ASSERT_TRUE(got.has_value()) << line;
        EXPECT_EQ(*got, expected);
    }
    // A missing subnet, a null source and a missing kind each make the whole line unreadable; no
    // field falls back to an empty string.
    for (const char* line : {
             R"({"kind":"fork","op_id":"o","source":"s","new_id":"n"})",
             R"({"kind":"fork","op_id":"o","source":null,"new_id":"n","subnet":"t"})",
             R"({"op_id":"o","source":"s","new_id":"n","subnet":"t"})",
         })
        EXPECT_FALSE(ndjson_decode_line<ForkRecord>(line).has_value()) << line;
}

TEST(ForkReply, WordsAndDetailsAsTheServerWritesThem) {
    // With no detail the key is left out altogether, not written as null.
    EXPECT_EQ(fork_reply_line(fork_reply(ForkOutcome::Forked)), "{\"outcome\":\"forked\"}\n");
    EXPECT_EQ(fork_reply_line(fork_reply_no_source("planner")),
              R"({"outcome":"no_source","detail":"planner is not on this node"})"
              "\n");
    EXPECT_EQ(fork_reply_line(fork_reply_no_subnet("team")),
              R"({"outcome":"no_subnet","detail":"this node does not hold subnet 'team'"})"
              "\n");
    EXPECT_EQ(fork_reply(ForkOutcome::BadRequest, "reserved").outcome, "bad_request");
    EXPECT_EQ(fork_reply(ForkOutcome::Taken).outcome, "taken");
    EXPECT_EQ(fork_reply(ForkOutcome::Failed).outcome, "failed");

    // A path-like or empty source gets the same no_source reply as an absent one, with the name
    // repeated as it was given; a plain name yields nullopt, meaning no refusal.
    EXPECT_EQ(fork_source_refusal(fork_record_new("o", "../x", "n", "t")), fork_reply_no_source("../x"));
    EXPECT_EQ(fork_source_refusal(fork_record_new("o", "", "n", "t")), fork_reply_no_source(""));
    EXPECT_EQ(fork_source_refusal(fork_record_new("o", "planner", "n", "t")), std::nullopt);
}

TEST(ForkReading, EveryReplyButForkedIsARefusalWithItsWordAndDetail) {
    using R = ReplyWaitResult<ForkReply>;
    using K = ForkReading::Kind;
    // The replies go through the real decoder, and value() throws on a line it rejects, so a bad
    // sample fails the test.
    auto reply = [](const char* line) {
        return R{R::Kind::Reply, ndjson_decode_line<ForkReply>(line).value(), {}};
    };
    // Only the exact lowercase word counts as forked: "Forked" is a refusal, and so is "moved",
    // whose null detail reads as none. Without a reply, the outcome stays empty and only Failed
    // carries error text.
    const std::pair<R, ForkReading> cases[] = {
        {reply(R"({"outcome":"forked"})"), {K::Forked, "forked", std::nullopt, ""}},
        {reply(R"({"outcome":"moved","detail":null})"), {K::Refused, "moved", std::nullopt, ""}},
        {reply(R"({"outcome":"no_subnet","detail":"this node does not hold subnet 't'"})"),
         {K::Refused, "no_subnet", "this node does not hold subnet 't'", ""}},
        {reply(R"({"outcome":"Forked"})"), {K::Refused, "Forked", std::nullopt, ""}},
        {R{R::Kind::Ended, std::nullopt, {}}, {K::NoAnswer, "", std::nullopt, ""}},
        {R{R::Kind::Silent, std::nullopt, {}}, {K::Silent, "", std::nullopt, ""}},
        {R{R::Kind::Failed, std::nullopt, "dial failed"}, {K::Failed, "", std::nullopt, "dial failed"}},
    };
    for (const auto& [result, reading] : cases)
        EXPECT_EQ(fork_reading(result), reading) << (result.reply ? result.reply->outcome : "(none)");
    // A detail may be absent, null or a string; a number makes the whole reply unreadable, even
    // beside a good outcome.
    EXPECT_FALSE(ndjson_decode_line<ForkReply>(R"({"outcome":"forked","detail":3})").has_value());
}

}  // namespace
}  // namespace vyn::net::wire::forkmsg_test
