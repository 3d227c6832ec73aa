// The knock records: their exact lines, the knocker's surface list, the knocker
// the knocked side files, and the knocking command's reading of its wait
// driven by a fake stream and clock.
#include "vyn/net/knockmsg/knockmsg.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

namespace vyn::net::wire::knockmsg_test {
namespace {

using namespace std::chrono_literals;

// The whole line is compared, trailing newline included, so reordering keys or writing an empty
// list or a false flag would fail here.
TEST(KnockRecord, IsWrittenWithItsKeysInOrderAndOptionalKeysOnlyWhenSet) {
    EXPECT_EQ(ndjson_encode_line(knock_record_new("k-0123456789ab", "a", "b", {"MSG"}, false, false)),
              R"({"kind":"knock","id":"k-0123456789ab","knocker":"a","target":"b","surfaces":["MSG"]})"
              "\n");
    // An empty surface list drops the key altogether instead of writing an empty array. The ALL
    // option yields such an empty list, so on the wire ALL is a record with no surfaces key.
    EXPECT_EQ(ndjson_encode_line(knock_record_new("k-0123456789ab", "a", "b", {}, false, false)),
              R"({"kind":"knock","id":"k-0123456789ab","knocker":"a","target":"b"})"
              "\n");
    EXPECT_EQ(
        ndjson_encode_line(knock_record_new("k-1", "n", "b", {"MSG", "WEB"}, true, true)),
        R"({"kind":"knock","id":"k-1","knocker":"n","target":"b","surfaces":["MSG","WEB"],"mutual":true,)"
        R"("as_user":true})"
        "\n");
    EXPECT_EQ(ndjson_encode_line(knock_reply(KnockOutcome::RateLimited)), "{\"outcome\":\"rate_limited\"}\n");
}

// Optional keys read null the same as absent, unknown keys such as x are skipped, and key order
// does not matter, so the four lines decode to one equal record.
TEST(KnockRecord, ReadsAnyKindAndTheClaimedNodeIdNeverChangesTheRecord) {
    const KnockRecord expected{"knock", "k-1", "a", {}, "b", {}, false, false};
    const char* lines[] = {
        R"({"kind":"knock","id":"k-1","knocker":"a","target":"b"})",
        R"({"kind":"knock","id":"k-1","knocker":"a","target":"b","knocker_node_claimed":"other-node"})",
        R"({"kind":"knock","id":"k-1","knocker":"a","target":"b","knocker_node_claimed":null})",
        R"({"target":"b","knocker":"a","id":"k-1","kind":"knock","surfaces":null,"mutual":null,"x":[1]})",
    };
    for (const char* line : lines) {
        auto got = ndjson_decode_line<KnockRecord>(line);
        ASSERT_TRUE(got.has_value()) << line << ": " << got.error().text();
        EXPECT_EQ(*got, expected) << line;
        // Encoding the decoded record again shows that the claim is not carried along: it cannot
        // reach whoever reads the re-encoded line.
        EXPECT_EQ(ndjson_encode_line(*got).find("claimed"), std::string::npos);
    }
    // Decoding does not check the kind, so a successful decode alone does not prove that the line
    // was a knock.
    auto other_kind =
        ndjson_decode_line<KnockRecord>(R"({"kind":"KNOCK!","id":"k","knocker":"a","target":"b"})");
    ASSERT_TRUE(other_kind.has_value());
    EXPECT_EQ(other_kind->kind, "KNOCK!");
}

TEST(KnockRecord, ARefusedLineNamesTheFieldAndNeverTheValue) {
    // A required field set to null is reported exactly like an absent one. The last three rows put
    // a marker word in the wrongly typed value, which lets the loop detect an error text that
    // quotes its input.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"kind":"knock","id":"k","knocker":"a"})", "missing field `target`"},
        {R"({"kind":"knock","id":"k","knocker":"a","target":null})", "missing field `target`"},
        {R"({"kind":"knock","id":"k","knocker":"a","target":"b","knocker_node_claimed":["secret-x"]})",
         "field `knocker_node_claimed`: expected a string"},
        {R"({"kind":"knock","id":"k","knocker":"a","target":"b","surfaces":"secret-x"})",
         "field `surfaces`: expected an array"},
        {R"({"kind":"knock","id":"k","knocker":"a","target":"b","mutual":"secret-x"})",
         "field `mutual`: expected a boolean"},
    };
    for (const auto& [line, text] : cases) {
        auto got = ndjson_decode_line<KnockRecord>(line);
        ASSERT_FALSE(got.has_value()) << line;
        EXPECT_EQ(got.error().text().find("secret"), std::string::npos) << got.error().text();
        EXPECT_NE(got.error().text().find(text), std::string::npos) << got.error().text();
    }
}

// No option at all means MSG only, while ALL in any case gives an empty list. The two must not be
// confused: empty stands for every surface, not for none.
TEST(KnockSurfaces, TheOptionBecomesTheTablesNamesOrTheRefusal) {
    EXPECT_EQ(knock_surfaces(std::nullopt).value(), std::vector<std::string>{"MSG"});
    for (const char* all : {"ALL", "all", "aLl"})
        EXPECT_EQ(knock_surfaces(all).value(), std::vector<std::string>{}) << all;
    // Names are split at commas, stripped of the space around them and upper-cased, and they keep
    // the order in which they were given.
    EXPECT_EQ(knock_surfaces("msg,rc_view, Shell_Link").value(),
              (std::vector<std::string>{"MSG", "RC_VIEW", "SHELL_LINK"}));

    auto unknown = knock_surfaces("msg,xfer");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(
        unknown.error(),
        "KNOCK_NO_SUCH_SURFACE: xfer is not a control surface. Known surfaces: MSG, RC_VIEW, RC_ATTACH, "
        "DIGEST, WAKE, SUSPEND, SHELL_LINK, DISCOVER, WEB, FORK (or ALL). Case does not matter");
    // A trailing comma leaves an empty name, which is refused like an unknown one, and ALL counts
    // only when it is the entire option, not as an item in a list.
    EXPECT_FALSE(knock_surfaces("MSG,").has_value());
    EXPECT_FALSE(knock_surfaces("ALL,MSG").has_value());
}

TEST(KnockIds, AreKAndTwelveHexDigitsOfTheKeysFirstSixBytes) {
    // Bytes seven and eight, 0xcd and 0xef, are set so that an id reading past the sixth byte
    // would show it.
    const std::array<std::uint8_t, 32> key{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(knock_id_from_public_key(key), "k-0123456789ab");
    const std::string a = knock_id_mint();
    const std::string b = knock_id_mint();
    EXPECT_NE(a, b);
    for (const auto& id : {a, b}) {
        ASSERT_EQ(id.size(), 14u) << id;
        EXPECT_TRUE(id.starts_with("k-"));
        // The search starts at index 2 because the k of the prefix is not itself a hex digit.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    }
}

// With as_user set, the name in the record is ignored and the peer's node is used; without it, the
// knocker's own name is kept.
TEST(KnockFiling, AKnockOfTheMachinesPeopleIsFiledUnderThePeersNode) {
    auto record = knock_record_new("k-1", "someone-else", "b", {}, false, true);
    EXPECT_EQ(knock_filed_knocker(record, "peer-node"), "peer-node");
    record.as_user = false;
    EXPECT_EQ(knock_filed_knocker(record, "peer-node"), "someone-else");
}

// A knock's wait on a fake stream: the clock is moved by hand.
struct KnockExchange {
    using Clock = ReplyWait<KnockReply>::Clock;
    // Must stay declared above wait, since members are initialised in declaration order and wait
    // is built from it.
    Clock::time_point t0{};
    ReplyWait<KnockReply> wait{t0};
    // Dereferences the result, so call it only once the wait has settled.
    std::optional<std::string> line() const {
        return knock_reading_line(knock_reading(*wait.result()), "0123abcdef99887766");
    }
};

TEST(KnockReading, SilenceDataAndRepliesSettleTheWaitAsTheKnockerReportsThem) {
    {
        KnockExchange x;
        // The limit is inclusive: one millisecond short of 30 s is still waiting, and exactly 30 s
        // ends it.
        EXPECT_FALSE(x.wait.on_clock(x.t0 + 29'999ms).has_value());
        ASSERT_TRUE(x.wait.on_clock(x.t0 + 30s).has_value());
        EXPECT_EQ(
            x.line(),
            "KNOCK_PEER_SILENT: 0123abcd\u2026 accepted the knock and then answered nothing within the reply "
            "budget \u2014 it may be wedged or overloaded rather than old or refusing. Nothing is confirmed "
            "recorded");
    }
    {
        KnockExchange x;  // a chunk at 29 s restarts the budget
        // The chunk has no newline, so even part of a line counts as activity. The budget then
        // runs from 29 s: 58 s is 29 s later and still open, 59 s is the full 30 s.
        EXPECT_FALSE(x.wait.on_data("{\"outco", x.t0 + 29s).has_value());
        EXPECT_FALSE(x.wait.on_clock(x.t0 + 58s).has_value());
        ASSERT_TRUE(x.wait.on_clock(x.t0 + 59s).has_value());
        EXPECT_EQ(knock_reading(*x.wait.result()).kind, KnockReading::Kind::PeerSilent);
    }
    {
        KnockExchange x;  // an unknown word ends the wait at once
        // The wait settles on any reply that decodes, whatever its word. Sorting known words from
        // unknown ones is left to knock_reading.
        ASSERT_TRUE(x.wait.on_data("{\"outcome\":\"accepted\"}\n", x.t0 + 1s).has_value());
        EXPECT_EQ(knock_reading(*x.wait.result()).kind, KnockReading::Kind::Unconfirmed);
        EXPECT_EQ(
            x.line(),
            "KNOCK_UNCONFIRMED: 0123abcd\u2026 gave no answer \u2014 it may be running a version that does "
            "not understand knocks, or it refused. Nothing is confirmed recorded");
    }
    {
        KnockExchange x;  // an undecodable line keeps it going; the next reply settles it
        // One chunk carries two complete lines, a number where a word belongs and an object
        // without the key; neither settles the wait.
        EXPECT_FALSE(x.wait.on_data("{\"outcome\":7}\n{}\n", x.t0 + 1s).has_value());
        ASSERT_TRUE(x.wait.on_data("{\"outcome\":\"queued\"}\n", x.t0 + 2s).has_value());
        EXPECT_EQ(knock_reading(*x.wait.result()).kind, KnockReading::Kind::Queued);
        // A queued knock has no line to report, so an empty optional here means success.
        EXPECT_EQ(x.line(), std::nullopt);
    }
}

TEST(KnockReading, EveryEndOfTheWaitHasItsLine) {
    using R = ReplyWaitResult<KnockReply>;
    auto reply = [](const char* word) { return R{R::Kind::Reply, KnockReply{word}, {}}; };
    // Outcome words are case-sensitive, so "Queued" reads as unconfirmed although "queued"
    // succeeds. A failed stream's own text passes through with no code or node name before it.
    const std::pair<R, std::string> cases[] = {
        {reply("rate_limited"),
         "KNOCK_RATE_LIMITED: node-abc\u2026 is refusing knocks from this machine right now \u2014 nothing "
         "was "
         "recorded there. Try again later"},
        {reply("degraded"),
         "KNOCK_REMOTE_DEGRADED: node-abc\u2026's knock inbox could not be read or written \u2014 nothing "
         "was "
         "recorded there"},
        {reply("Queued"), "KNOCK_UNCONFIRMED: node-abc\u2026"},
        {R{R::Kind::Ended, std::nullopt, {}}, "KNOCK_UNCONFIRMED: node-abc\u2026"},
        {R{R::Kind::Failed, std::nullopt, "stream reset by peer"}, "stream reset by peer"},
    };
    for (const auto& [result, line] : cases) {
        auto got = knock_reading_line(knock_reading(result), "node-abcdef");
        ASSERT_TRUE(got.has_value()) << line;
        // Only the start is compared, so the shorter rows pin just the code and the shortened node
        // name.
        EXPECT_TRUE(got->starts_with(line)) << *got;
    }
    // Fewer than eight characters, and characters that are not one byte.
    EXPECT_EQ(node_placeholder("abc"), "abc\u2026");
    // The cut counts characters, not bytes: nine two-byte letters keep eight, or 16 bytes, where a
    // cut at eight bytes would leave four.
    EXPECT_EQ(node_placeholder("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
              "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
}

}  // namespace
}  // namespace vyn::net::wire::knockmsg_test
