// The wan message records: their exact lines, what the receiver reads from
// them, and what the sending command makes of every way its wait can end.
#include "vyn/net/wire/wanmsg.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyn::net::wire::wanmsg_test {
namespace {

// Reads one line without a stream around it, so a test gets the reason for a refusal, which the
// stream decoder drops together with the line.
std::expected<WanMessage, proto::RecordError> read_message(std::string_view line) {
    return ndjson_decode_line<WanMessage>(line);
}

TEST(WanMessage, IsWrittenWithItsKeysInOrderAndOptionalKeysOnlyWhenPresent) {
    // Whole lines are compared, so the order of the keys and the absence of spaces are fixed too.
    // An absent optional field leaves no key behind, not a null.
    EXPECT_EQ(ndjson_encode_line(WanMessage{"e", "cli", "b", "o1", std::nullopt, std::nullopt}),
              "{\"target\":\"e\",\"from\":\"cli\",\"body\":\"b\",\"op_id\":\"o1\"}\n");
    EXPECT_EQ(ndjson_encode_line(WanMessage{"e", "cli", "b", "o1", "me", "user"}),
              "{\"target\":\"e\",\"from\":\"cli\",\"body\":\"b\",\"op_id\":\"o1\",\"sender_proven\":\"me\","
              "\"sender_origin\":\"user\"}\n");
    EXPECT_EQ(ndjson_encode_line(wan_reply(WanOutcome::NoPerch)), "{\"outcome\":\"no_perch\"}\n");
}

// The order of the keys does not matter to the reader, though the writer keeps one. An empty
// `from` is accepted, because the record asks for a text and not for a filled one. Null counts as
// absent for the two optional keys.
TEST(WanMessage, ReadsOptionalKeysAsAbsentWhenMissingOrNull) {
    const std::pair<const char*, WanMessage> cases[] = {
        {R"({"target":"e","from":"f","body":"b","op_id":"o"})",
         {"e", "f", "b", "o", std::nullopt, std::nullopt}},
        {R"({"op_id":"o","body":"b","from":"f","target":"e","sender_proven":null,"sender_origin":null})",
         {"e", "f", "b", "o", std::nullopt, std::nullopt}},
        // Unknown keys, a `kind` that is not text among them, are ignored.
        {R"({"kind":3,"target":"e","from":"","body":"b","op_id":"o","extra":{"a":[1]},"sender_proven":"p"})",
         {"e", "", "b", "o", "p", std::nullopt}},
    };
    for (const auto& [line, expected] : cases) {
        auto got = read_message(line);
        ASSERT_TRUE(got.has_value()) << line << ": " << got.error().text();
        EXPECT_EQ(*got, expected) << line;
    }
}

// Null in a required key is reported as a missing field, while a value of another type is reported
// as such. Some inputs carry the word `secret` in a value so that a leak into the error text would
// show; these texts may end up where message bodies should not.
TEST(WanMessage, ARefusedLineNamesTheFieldAndNeverTheValue) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"from":"f","body":"b","op_id":"o"})", "missing field `target`"},
        {R"({"target":null,"from":"f","body":"b","op_id":"o"})", "missing field `target`"},
        {R"({"target":"e","from":"f","body":"secret-body","op_id":7})", "field `op_id`: expected a string"},
        {R"({"target":"e","from":"f","body":"b","op_id":"o","sender_proven":["secret-value"]})",
         "field `sender_proven`: expected a string"},
        {R"({"target":"e","from":"f","body":"b","op_id":"o","op_id":"secret-value"})",
         "duplicate key \"op_id\" in /"},
    };
    for (const auto& [line, text] : cases) {
        auto got = read_message(line);
        ASSERT_FALSE(got.has_value()) << line;
        EXPECT_EQ(got.error().text(), text) << line;
        EXPECT_EQ(got.error().text().find("secret"), std::string::npos);
    }
    // A syntax error does not quote the bytes it stopped at.
    auto broken = read_message(R"({"target":"e","body":"secret-body" "op_id":"o"})");
    // Only the lack of the value is checked here, not the wording. The comma before `op_id` is
    // missing, so the parser stops right behind the body, where quoting the nearby input would
    // give it away.
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text().find("secret"), std::string::npos) << broken.error().text();
}

// User is given for the exact word alone. An absent key, another case, an empty text and an
// unknown word all become Agent, so a word added later reads as Agent until the function knows it.
TEST(WanMessage, TheOriginIsAUserOnlyWhenItSaysUser) {
    const std::pair<std::optional<std::string>, SenderOrigin> cases[] = {
        {"user", SenderOrigin::User},  {"agent", SenderOrigin::Agent}, {std::nullopt, SenderOrigin::Agent},
        {"User", SenderOrigin::Agent}, {"", SenderOrigin::Agent},      {"root", SenderOrigin::Agent},
    };
    for (const auto& [word, origin] : cases) {
        WanMessage m{"e", "f", "b", "o", std::nullopt, word};
        EXPECT_EQ(sender_origin(m), origin) << word.value_or("(absent)");
    }
    // The words written are the ones compared above, so an origin turned into its word reads back
    // as the same origin.
    EXPECT_EQ(sender_origin_word(SenderOrigin::User), "user");
    EXPECT_EQ(sender_origin_word(SenderOrigin::Agent), "agent");
}

TEST(WanMessage, ATargetBreakingTheEndpointIdRuleIsNoPerchBeforeAnyLookup) {
    for (const char* target : {"", "../etc", "a/b", "a.b", "x@node", "s:x", "\xC3\x28", "a b"}) {
        // The message is built directly and not decoded, so even a target that is not valid UTF-8
        // reaches the check; on a line those bytes would be refused earlier.
        WanMessage m{target, "f", "b", "o", std::nullopt, std::nullopt};
        // The call gets nothing but the message, so the answer can rest only on the form of the
        // target and not on which endpoints exist.
        auto got = wan_receiver_target(m);
        ASSERT_FALSE(got.has_value()) << target;
        EXPECT_EQ(got.error(), WanOutcome::NoPerch);
    }
    // The last three bytes of the target are one Hiragana letter, which the rule allows beside
    // ASCII letters, digits, `-` and `_`. An accepted target comes back unchanged.
    WanMessage ok{"worker-1_\xE3\x81\x82", "f", "b", "o", std::nullopt, std::nullopt};
    EXPECT_EQ(wan_receiver_target(ok).value(), ok.target);
    // 65 letters, each allowed by itself, so the length alone refuses it.
    WanMessage too_long{std::string(65, 'a'), "f", "b", "o", std::nullopt, std::nullopt};
    EXPECT_FALSE(wan_receiver_target(too_long).has_value());
}

TEST(WanReply, OutcomeWordsAreExactCaseIncluded) {
    // Each outcome goes to its word and back. The list is written out by hand, so a new outcome is
    // not covered until it is added here.
    for (auto o : {WanOutcome::Refused, WanOutcome::NoPerch, WanOutcome::Duplicate, WanOutcome::Delivered,
                   WanOutcome::Spooled})
        EXPECT_EQ(wan_outcome_from_word(wan_outcome_word(o)), o);
    // No trimming, case folding or swapping of `-` for `_` takes place. A near miss gives no
    // outcome at all, which leaves it to the caller to decide what an unknown word means.
    for (const char* word : {"Delivered", "DELIVERED", "delivered ", "no-perch", ""})
        EXPECT_FALSE(wan_outcome_from_word(word).has_value()) << word;
}

// A parked answer is "spooled" with its reason beside the word: written only
// when there is one, and read the same by a sender whatever it knows of it.
TEST(WanReply, AParkedAnswerIsASpooledWordWithItsReasonBeside) {
    // Built from the word alone, the reply has no reason, and its line is the same as if the
    // `parked` key did not exist.
    EXPECT_EQ(ndjson_encode_line(WanReply{"spooled"}), "{\"outcome\":\"spooled\"}\n");
    EXPECT_EQ(ndjson_encode_line(WanReply{"spooled", "the terminal closed"}),
              "{\"outcome\":\"spooled\",\"parked\":\"the terminal closed\"}\n");
    // A missing reason and a null one give equal records, so a reader need not tell them apart.
    for (const char* line : {R"({"outcome":"spooled"})", R"({"outcome":"spooled","parked":null})"}) {
        auto plain = ndjson_decode_line<WanReply>(line);
        ASSERT_TRUE(plain) << line;
        EXPECT_EQ(*plain, WanReply{"spooled"}) << line;
    }
    auto parked = ndjson_decode_line<WanReply>(R"({"outcome":"spooled","parked":"why"})");
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->parked, std::optional<std::string>("why"));
    // A reason of the wrong type refuses the whole line, not just the reason, even though the
    // outcome beside it is good. On a stream such a reply would be dropped and the sender would go
    // on waiting.
    EXPECT_FALSE(ndjson_decode_line<WanReply>(R"({"outcome":"spooled","parked":7})"));
}

TEST(WanReply, TheSenderReadsEveryEndOfItsWaitAsOneResult) {
    using R = ReplyWaitResult<WanReply>;
    using K = WanSendReading::Kind;
    // Makes the result that a wait settled by a reply would hold, so the reading can be tested
    // without a stream or a clock.
    auto reply = [](const char* word) { return R{R::Kind::Reply, WanReply{word}, {}}; };
    // Delivered, spooled and duplicate all read as Delivered and keep their word to tell them
    // apart. An unknown word and a stream that ended without a reply are both Unconfirmed, since
    // neither says what became of the message. Silence has a kind of its own, and a failure alone
    // carries an error text.
    const std::pair<R, WanSendReading> cases[] = {
        {reply("delivered"), {K::Delivered, "delivered", ""}},
        {reply("spooled"), {K::Delivered, "spooled", ""}},
        {reply("duplicate"), {K::Delivered, "duplicate", ""}},
        {reply("refused"), {K::Refused, "", ""}},
        {reply("no_perch"), {K::NoPerch, "", ""}},
        {reply("Delivered"), {K::Unconfirmed, "", ""}},
        {reply("queued"), {K::Unconfirmed, "", ""}},
        {R{R::Kind::Ended, std::nullopt, {}}, {K::Unconfirmed, "", ""}},
        {R{R::Kind::Silent, std::nullopt, {}}, {K::PeerSilent, "", ""}},
        {R{R::Kind::Failed, std::nullopt, "stream reset"}, {K::Failed, "", "stream reset"}},
    };
    // Results without a reply have no word to show, so a failed comparison prints the number of
    // their kind instead.
    for (const auto& [result, reading] : cases)
        EXPECT_EQ(wan_send_reading(result), reading)
            << (result.reply ? result.reply->outcome : std::to_string(static_cast<int>(result.kind)));
}

}  // namespace
}  // namespace vyn::net::wire::wanmsg_test
