// The line framing of peer streams, on the wan records: lines cut anywhere
// decode once complete, a line that breaks a rule is dropped without touching
// its neighbours, and the buffer of an unfinished line is bounded.
#include "vyn/net/wire/ndjson.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vyn/net/wire/wanmsg.hpp"

namespace vyn::net::wire::ndjson_test {
namespace {

// Keeps just the outcome words, in record order, so a test can compare a decode with a plain list.
// A `parked` reason would be lost here, so tests about it must compare the records themselves.
std::vector<std::string> outcomes(const std::vector<WanReply>& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies)
        out.push_back(r.outcome);
    return out;
}

// Every record of `bytes` fed as one chunk.
std::vector<std::string> whole(std::string_view bytes, std::size_t cap = proto::limits::peer_line_bytes) {
    // The decoder lives for this one call, so a last line without a line feed is discarded along
    // with it and does not show in the result.
    NdjsonDecoder<WanReply> decoder(cap);
    return outcomes(ndjson_decode_batch(decoder, bytes));
}

// Every record of `bytes` fed in chunks cut at `cuts` (ascending offsets).
std::vector<std::string> cut_at(std::string_view bytes, const std::vector<std::size_t>& cuts,
                                std::size_t cap = proto::limits::peer_line_bytes) {
    // One decoder serves all the chunks, since the start of a cut line has to survive in its
    // buffer until the rest is fed.
    NdjsonDecoder<WanReply> decoder(cap);
    std::vector<std::string> out;
    std::size_t from = 0;
    // Feeds the bytes from the last cut up to `to`, then moves the start there. Cuts {5, 5} feed
    // bytes 0 to 4, an empty chunk, then the rest. A descending offset would make `to - from` wrap
    // around, and substr would then run on to the end of the stream.
    auto take = [&](std::size_t to) {
        for (auto& r : ndjson_decode_batch(decoder, bytes.substr(from, to - from)))
            out.push_back(r.outcome);
        from = to;
    };
    for (std::size_t c : cuts)
        take(c);
    // The tail after the last cut is fed too; with a cut at the very end it is an empty chunk.
    take(bytes.size());
    return out;
}

TEST(Ndjson, ALineSplitAcrossChunksDecodesWhenItsLineFeedArrives) {
    NdjsonDecoder<WanReply> decoder;
    EXPECT_EQ(outcomes(ndjson_decode_batch(decoder, "{\"outcome\":\"delivered\"}\n{\"outc")),
              std::vector<std::string>{"delivered"});
    // The six bytes kept are `{"outc`; the finished first line no longer counts.
    EXPECT_EQ(decoder.buffered(), 6u);
    // The carriage return before the line feed is not part of the record, so a CRLF ending decodes
    // like a plain one.
    EXPECT_EQ(outcomes(ndjson_decode_batch(decoder, "ome\":\"spooled\"}\r\n")),
              std::vector<std::string>{"spooled"});
    EXPECT_EQ(decoder.buffered(), 0u);
    // No line feed: nothing yet, the bytes kept; an empty chunk changes nothing.
    EXPECT_TRUE(ndjson_decode_batch(decoder, "{\"outcome\":").empty());
    EXPECT_TRUE(ndjson_decode_batch(decoder, "").empty());
    // `{"outcome":` is 11 bytes: the brace, nine for the quoted key, and the colon.
    EXPECT_EQ(decoder.buffered(), 11u);
    EXPECT_EQ(outcomes(ndjson_decode_batch(decoder, "\"refused\"}\n")), std::vector<std::string>{"refused"});
}

TEST(Ndjson, EveryCutOfAStreamGivesTheSameRecordsInLineOrder) {
    // Multi-byte characters and escapes, so cuts fall inside both.
    const std::string stream =
        "{\"outcome\":\"d\xC3\xA9j\xC3\xA0\"}\n"
        "{\"outcome\":\"a\\\"b\\\\c\\u00e9\\ud83d\\ude00\"}\r\n"
        "not json\n"
        "{\"outcome\":\"\xF0\x9F\x98\x80 last\"}\n"
        "{\"outcome\":\"unterminated\"}";
    // The uncut decode is the yardstick for every cut below. Five lines give three records: `not
    // json` is dropped, and the last line has no line feed.
    const auto expected = whole(stream);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[1], "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80");
    // Both ends are included, so the first or the last chunk may be empty.
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        EXPECT_EQ(cut_at(stream, {a}), expected) << "cut at " << a;
        // The second cut starts at the first, which gives an empty middle chunk, and moves in
        // steps of 7 to keep the number of pairs down.
        for (std::size_t b = a; b <= stream.size(); b += 7)
            ASSERT_EQ(cut_at(stream, {a, b}), expected) << "cuts at " << a << ", " << b;
    }
    std::vector<std::size_t> every_byte;
    // Starting at 1 and stopping before the size makes each chunk exactly one byte, so no chunk is
    // empty.
    for (std::size_t i = 1; i < stream.size(); ++i)
        every_byte.push_back(i);
    EXPECT_EQ(cut_at(stream, every_byte), expected);
}

// The NUL case passes its length, 16, because a string built from the bare literal would stop at
// the NUL and leave the 15 bytes of a good record. The 65 levels are 64 arrays plus the record's
// own object.
TEST(Ndjson, ALineThatDoesNotDecodeIsDroppedAndTheNextOneStillDecodes) {
    // Each bad line sits between two good ones.
    const std::pair<const char*, std::string> bad_lines[] = {
        {"empty line", ""},
        {"spaces", "   \t "},
        {"not JSON", "outcome: delivered"},
        {"two objects", R"({"outcome":"a"}{"outcome":"b"})"},
        {"an array", R"([{"outcome":"a"}])"},
        {"a string", R"("outcome")"},
        {"missing key", R"({"result":"delivered"})"},
        {"wrong type", R"({"outcome":1})"},
        {"null in a required key", R"({"outcome":null})"},
        {"repeated key", R"({"outcome":"a","outcome":"b"})"},
        {"repeated key, nested", R"({"outcome":"a","x":{"k":1,"k":2}})"},
        {"repeated key, in an array", R"({"outcome":"a","x":[{"k":1},{"k":1,"k":2}]})"},
        {"invalid UTF-8", "{\"outcome\":\"\xC3\x28\"}"},
        {"overlong UTF-8", "{\"outcome\":\"\xC0\x80\"}"},
        {"lone surrogate escape", R"({"outcome":"\ud800"})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"outcome\":\"a\"}"},
        {"NUL", std::string("{\"outcome\":\"a\"}\0", 16)},
        {"raw control character in a string", "{\"outcome\":\"a\tb\"}"},
        {"65 levels", R"({"outcome":"a","x":)" + std::string(64, '[') + std::string(64, ']') + "}"},
        {"100k brackets", std::string(100'000, '[')},
        {"trailing comma", R"({"outcome":"a",})"},
    };
    for (const auto& [name, line] : bad_lines) {
        // The record after the bad line shows that decoding picks up again at the next line feed,
        // and the one before shows that records already read from the same chunk are not lost.
        const std::string stream = "{\"outcome\":\"before\"}\n" + line + "\n{\"outcome\":\"after\"}\n";
        EXPECT_EQ(whole(stream), (std::vector<std::string>{"before", "after"})) << name;
    }
    // At the bound: 64 levels, the record's own object counted.
    const std::string deep =
        R"({"outcome":"deep","x":)" + std::string(63, '[') + std::string(63, ']') + "}\n";
    // 63 arrays and the object make 64 levels, one fewer than the refused case above. Nesting
    // counts even under a key that the record does not know.
    EXPECT_EQ(whole(deep), std::vector<std::string>{"deep"});
}

TEST(Ndjson, TheRecordsOwnRulesAreKeptOnTheLine) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"  \t{\"outcome\":\"lead\"}\n", {"lead"}},  // leading blanks
        {"{\"outcome\":\"crlf\"}\r\n", {"crlf"}},    // CR before LF
        {"{\"x\":1,\"outcome\":\"unknown keys\",\"kind\":7}\n", {"unknown keys"}},
        {"{ \"outcome\" : \"spaced\" }\n", {"spaced"}},
        {"{\"outcome\":\"a\\nb\"}\n", {"a\nb"}},  // an escaped line feed is text, not a cut
    };
    // In the last case the stream holds a backslash and an `n`, not a line feed byte, so the line
    // is not cut there; the real line feed appears only in the decoded text.
    for (const auto& [stream, expected] : cases)
        EXPECT_EQ(whole(stream), expected) << stream;
}

TEST(Ndjson, AStreamEndingWithoutALineFeedLosesOnlyItsLastRecord) {
    // The second record is complete JSON, yet it is not handed out: the line feed ends a record,
    // not the closing brace. A sender that leaves it off loses that record.
    EXPECT_EQ(whole("{\"outcome\":\"a\"}\n{\"outcome\":\"b\"}"), std::vector<std::string>{"a"});
}

TEST(Ndjson, FirstStopsAtTheFirstRecordAndKeepsWhatFollows) {
    NdjsonDecoder<WanReply> decoder;
    const std::string rest = "{\"outcome\":\"second\"}\n{\"outc";
    // The junk line is passed over in the same call, so the result is the first line that decodes,
    // not the first line.
    auto first = ndjson_decode_first(decoder, "junk\n{\"outcome\":\"first\"}\n" + rest);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->outcome, "first");
    // What stays buffered is 27 bytes: the whole second line with its line feed, 21, and the 6
    // bytes of the third. The buffer can therefore hold complete lines that nobody has decoded
    // yet.
    EXPECT_EQ(decoder.buffered(), rest.size());
    // Feeding on reads what was left first.
    EXPECT_EQ(outcomes(ndjson_decode_batch(decoder, "ome\":\"third\"}\n")),
              (std::vector<std::string>{"second", "third"}));
}

TEST(Ndjson, ALinePastTheCapIsDroppedUpToItsLineFeedHoweverItIsCut) {
    constexpr std::size_t cap = 64;
    // The text around the value takes 14 bytes, 12 before it and 2 after. With a cap of 64, 50
    // letters give a line of exactly 64 and 51 letters give 65. The line feed is not counted.
    const std::string fits = "{\"outcome\":\"" + std::string(cap - 14, 'f') + "\"}";
    const std::string over = "{\"outcome\":\"" + std::string(cap - 13, 'o') + "\"}";
    ASSERT_EQ(fits.size(), cap);
    ASSERT_EQ(over.size(), cap + 1);
    const std::string stream =
        "{\"outcome\":\"a\"}\n" + over + "\n" + fits + "\n" + over + "\r\n{\"outcome\":\"b\"}\n";
    const std::vector<std::string> expected{"a", std::string(cap - 14, 'f'), "b"};
    EXPECT_EQ(whole(stream, cap), expected);
    // A fixed seed, so a failing round comes back with the same cuts when the test is run again.
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < stream.size();) {
            // Chunks are at most 40 bytes, shorter than the cap, so the 65-byte line is spread
            // over at least two feeds in every round.
            at += std::uniform_int_distribution<std::size_t>(1, 40)(rng);
            // An offset at or past the end is left out, as `cut_at` feeds the tail itself.
            if (at < stream.size()) cuts.push_back(at);
        }
        ASSERT_EQ(cut_at(stream, cuts, cap), expected) << "round " << round;
    }
    // Never more than the cap between feeds, however long the line runs.
    NdjsonDecoder<WanReply> decoder(cap);
    // 3,000 bytes of one line without a line feed: the third feed would bring it to 90 bytes, past
    // the cap of 64.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(ndjson_decode_batch(decoder, std::string(30, 'x')).empty());
        EXPECT_LE(decoder.buffered(), cap);
    }
    // The line counts once, not once per feed, and it counts before its line feed has arrived.
    EXPECT_EQ(decoder.framer().lines_too_long(), 1u);
    // The `xx` still belongs to the overlong line; its line feed ends the dropping, and the record
    // behind it in the same chunk decodes.
    EXPECT_EQ(outcomes(ndjson_decode_batch(decoder, "xx\n{\"outcome\":\"next\"}\n")),
              std::vector<std::string>{"next"});
}

TEST(Ndjson, TheRealCapHoldsAtItsBound) {
    // The named limit itself: a record exactly at it decodes, one byte more is dropped.
    constexpr std::size_t cap = proto::limits::peer_line_bytes;
    const std::string head = "{\"outcome\":\"";
    // The filler is the cap less the head and the two closing bytes, so the finished line is
    // exactly as long as the limit.
    std::string at_bound = head + std::string(cap - head.size() - 2, 'z') + "\"}";
    ASSERT_EQ(at_bound.size(), cap);
    NdjsonDecoder<WanReply> decoder;
    const std::size_t chunk = proto::limits::frame_read_chunk;
    std::size_t records = 0;
    // Fed in pieces of the read chunk size; substr shortens the last piece when the cap is not a
    // multiple of it.
    for (std::size_t at = 0; at < at_bound.size(); at += chunk) {
        records += ndjson_decode_batch(decoder, std::string_view(at_bound).substr(at, chunk)).size();
        ASSERT_LE(decoder.buffered(), cap);
    }
    // The line feed comes alone, after the buffer has been filled to the cap. It must still
    // complete the record and not count as a byte too many.
    records += ndjson_decode_batch(decoder, "\n").size();
    EXPECT_EQ(records, 1u);
    // One more letter inside the value keeps the JSON valid, so length is the sole reason left to
    // drop the line.
    at_bound.insert(head.size(), "z");
    EXPECT_TRUE(ndjson_decode_batch(decoder, at_bound + "\n").empty());
    // A count of one also shows that the line exactly at the cap was not counted, since the same
    // decoder read both.
    EXPECT_EQ(decoder.framer().lines_too_long(), 1u);
}

TEST(Ndjson, TheWriterEndsEachRecordWithOneLineFeedAndNoCarriageReturn) {
    WanMessage message{"e", "cli", "line one\nline two\r\n\ttab \x01 end", "o1", std::nullopt, std::nullopt};
    const std::string line = ndjson_encode_line(message);
    // find gives the first line feed, so finding it in the last position proves there is no other.
    // Those in the body are written as escapes; a raw one would cut the record in two for the
    // reader.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    NdjsonDecoder<WanMessage> decoder;
    auto back = ndjson_decode_batch(decoder, line);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], message);
}

TEST(Ndjson, TheWriterNeverThrowsOnTextThatIsNotUtf8) {
    // A Linux path may be any bytes: it is written with U+FFFD in its place.
    WanMessage message{"e", "cli", "caf\xE9 \xFF", "o1", std::nullopt, std::nullopt};
    std::string line;
    ASSERT_NO_THROW(line = ndjson_encode_line(message));
    // ndjson_decode_line takes a line without its ending, so the line feed is cut off first.
    auto back = ndjson_decode_line<WanMessage>(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Each of the two bad bytes became one U+FFFD, three bytes in UTF-8. The text read back
    // therefore differs from the text sent, and the original bytes cannot be recovered from it.
    EXPECT_EQ(back->body, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

}  // namespace
}  // namespace vyn::net::wire::ndjson_test
