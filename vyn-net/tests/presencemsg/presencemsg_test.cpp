// The presence records, the words, the serving side's gate and the asking
// side's reading.
#include "vyn/net/presencemsg/presencemsg.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyn::net::wire::presencemsg_test {
namespace {

TEST(PresenceRecord, IsWrittenWithItsKeysInOrderAndReadWithNullOnlyForTheClaim) {
    // An empty asker is still written, as "", and the text must match byte for byte, so a
    // reordered key or a lost final newline fails here.
    EXPECT_EQ(ndjson_encode_line(presence_record_new("p-0123456789ab", "", "worker")),
              R"({"kind":"presence","id":"p-0123456789ab","asker":"","target":"worker"})"
              "\n");
    EXPECT_EQ(ndjson_encode_line(presence_reply_new(Presence::Busy)), "{\"presence\":\"busy\"}\n");

    // All three lines must equal this one record: leaving the claim out, giving it as "x" or
    // giving it as null makes no difference to what is compared.
    const PresenceRecord expected{"probe", "p-1", "me", {}, "w"};
    for (const char* line : {
             R"({"kind":"probe","id":"p-1","asker":"me","target":"w"})",
             R"({"kind":"probe","id":"p-1","asker":"me","target":"w","asker_node_claimed":"x"})",
             R"({"kind":"probe","id":"p-1","asker":"me","target":"w","asker_node_claimed":null})",
         }) {
        auto got = ndjson_decode_line<PresenceRecord>(line);
        ASSERT_TRUE(got.has_value()) << line;
        EXPECT_EQ(*got, expected);
    }
    // The other keys are strict: a null asker, a missing target or a null id each fail the whole
    // line instead of reading as an empty string.
    for (const char* line : {
             R"({"kind":"presence","id":"p-1","asker":null,"target":"w"})",
             R"({"kind":"presence","id":"p-1","asker":"me"})",
             R"({"kind":"presence","id":null,"asker":"me","target":"w"})",
         })
        EXPECT_FALSE(ndjson_decode_line<PresenceRecord>(line).has_value()) << line;
    // A reply without its word is a decode failure, which is kept apart from a reply whose word
    // reads as Unknown.
    EXPECT_FALSE(ndjson_decode_line<PresenceReply>("{}").has_value());
    EXPECT_FALSE(ndjson_decode_line<PresenceReply>(R"({"presence":null})").has_value());

    const std::string id = presence_id_mint();
    // 14 is the two characters of "p-" plus 12 hex digits; the search below starts at index 2
    // because neither prefix character is a hex digit.
    ASSERT_EQ(id.size(), 14u);
    EXPECT_TRUE(id.starts_with("p-"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    EXPECT_NE(id, presence_id_mint());
}

TEST(PresenceWords, OnlyThreeExactWordsReadAsThemselves) {
    // Nothing is trimmed or case-folded: "Busy" and "busy " both fall to Unknown, as does the
    // empty word.
    const std::pair<const char*, Presence> cases[] = {
        {"listening", Presence::Listening}, {"busy", Presence::Busy},    {"offline", Presence::Offline},
        {"unknown", Presence::Unknown},     {"Busy", Presence::Unknown}, {"BUSY", Presence::Unknown},
        {"busy ", Presence::Unknown},       {"", Presence::Unknown},     {"away", Presence::Unknown},
    };
    for (const auto& [word, presence] : cases)
        EXPECT_EQ(presence_from_word(word), presence) << word;
    // Three values must survive the trip to a word and back. Should one of them be given the word
    // "unknown", the left side becomes Unknown and the comparison fails.
    for (auto p : {Presence::Listening, Presence::Busy, Presence::Offline, Presence::Unknown})
        EXPECT_EQ(presence_word(p) == "unknown" ? Presence::Unknown : presence_from_word(presence_word(p)),
                  p);
}

TEST(PresenceTarget, ATargetBreakingTheEndpointIdRuleIsOfflineBeforeAnyLookup) {
    // The refusal is itself the presence to answer with; nullopt, as for "worker-1" below, means
    // the target passed this check.
    for (const char* target : {"", "../x", "a/b", "a@n", "s:x"})
        EXPECT_EQ(presence_target_refusal(presence_record_new("p", "", target)), Presence::Offline) << target;
    EXPECT_EQ(presence_target_refusal(presence_record_new("p", "", "worker-1")), std::nullopt);
}

TEST(PresenceReading, TheEndIsUnknownTheDeadlineNoAnswer) {
    using R = ReplyWaitResult<PresenceReply>;
    using K = PresenceReading::Kind;
    // Only a decoded reply can give something other than Unknown, and only Failed carries its
    // error text over. Ended still counts as Answered, while Silent becomes NoAnswer.
    const std::pair<R, PresenceReading> cases[] = {
        {R{R::Kind::Reply, PresenceReply{"listening"}, {}}, {K::Answered, Presence::Listening, ""}},
        {R{R::Kind::Reply, PresenceReply{"Busy"}, {}}, {K::Answered, Presence::Unknown, ""}},
        {R{R::Kind::Ended, std::nullopt, {}}, {K::Answered, Presence::Unknown, ""}},
        {R{R::Kind::Silent, std::nullopt, {}}, {K::NoAnswer, Presence::Unknown, ""}},
        {R{R::Kind::Failed, std::nullopt, "reset"}, {K::Failed, Presence::Unknown, "reset"}},
    };
    for (const auto& [result, reading] : cases)
        EXPECT_EQ(presence_reading(result), reading);

    // On the wire: a reply with an extra key, after one that does not decode.
    ReplyWait<PresenceReply> wait(ReplyWait<PresenceReply>::Clock::time_point{});
    // Both lines arrive in one call, so the undecodable first must neither end the wait nor hide
    // the second.
    const auto& got = wait.on_data("{}\n{\"presence\":\"busy\",\"since\":3}\n", {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(presence_reading(*got).presence, Presence::Busy);
}

}  // namespace
}  // namespace vyn::net::wire::presencemsg_test
