// EVENT chunking: every chunk within the limit, slices that rebuild the body
// exactly, never a cut inside a character, and whole texts where cutting
// does not apply.
#include "vyn/proto/event_chunk.hpp"

#include <gtest/gtest.h>

#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/utf8.hpp"

namespace {

using namespace vyn::proto;

// One chunk taken apart: seq counts from 1, attrs has no leading blank and is empty when the chunk
// has none, and slice is the still escaped piece of the body.
struct Chunk {
    std::size_t seq, total;
    std::string id, attrs, slice;
};

// Reads a chunk back, checking its frame byte by byte.
Chunk read_chunk(std::string_view c) {
    Chunk out;
    const std::string_view head = "<EVENT-PART seq=\"", tail = "</EVENT-PART>";
    EXPECT_TRUE(c.starts_with(head) && c.ends_with(tail)) << c;
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // a bad frame has to leave here before the offsets below are applied to it.
    if (!c.starts_with(head) || !c.ends_with(tail)) return out;
    c.remove_prefix(head.size());
    c.remove_suffix(tail.size());
    const std::size_t slash = c.find('/'), quote = c.find('"');
    out.seq = std::stoul(std::string(c.substr(0, slash)));
    out.total = std::stoul(std::string(c.substr(slash + 1, quote - slash - 1)));
    // Writing the numbers out again and comparing the text catches forms that stoul accepts, such
    // as "01/3".
    EXPECT_EQ(std::to_string(out.seq) + "/" + std::to_string(out.total), c.substr(0, quote))
        << "leading zeros";
    c.remove_prefix(quote + 1);
    EXPECT_TRUE(c.starts_with(" id=\"")) << c;
    // The offsets follow the fixed layout: five bytes of id=" with its leading blank, eight hex
    // digits, the closing quote at 13, and the rest from 14.
    out.id = std::string(c.substr(5, 8));
    EXPECT_EQ(out.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c.substr(13, 1), "\"");
    c.remove_prefix(14);
    // The first ">" ends the opening tag, so attribute values must not contain a raw one. At
    // position 0 there are no attributes.
    const std::size_t gt = c.find('>');
    if (gt > 0) {
        EXPECT_EQ(c[0], ' ');
        out.attrs = std::string(c.substr(1, gt - 1));
    }
    out.slice = std::string(c.substr(gt + 1));
    return out;
}

std::string element(std::string_view attrs, std::string_view body) {
    std::string s = "<EVENT";
    if (!attrs.empty()) (s += ' ') += attrs;
    return s + ">" + std::string(body) + "</EVENT>";
}

TEST(ChunkEvent, FitsOrIsNotAnElement) {
    // The filler makes the element exactly 400 bytes long, so a limit of 400 keeps it whole and
    // 399 forces a cut.
    const std::string body(400 - element("type=\"msg\"", "").size(), 'x');
    const std::string fits = element("type=\"msg\"", body);
    ASSERT_EQ(fits.size(), 400u);
    EXPECT_EQ(chunk_event(fits, 400), std::vector<std::string>{fits});
    EXPECT_EQ(chunk_event(fits + "", 399).size(), 2u);

    const std::string long_body(2000, 'y');
    // None of these is a complete EVENT element: no tag, another tag name, no closing tag, a
    // leading blank, no blank after the name. Each comes back whole even though it is far over the
    // limit.
    for (const std::string& t :
         {"plain " + long_body, "<EVENT-PART seq=\"1/1\" id=\"x\">" + long_body + "</EVENT>",
          "<EVENT type=\"m\">" + long_body, " " + element("type=\"m\"", long_body),
          "<EVENTtype=\"m\">" + long_body + "</EVENT>"}) {
        EXPECT_EQ(chunk_event(t, 400), std::vector<std::string>{t}) << t.substr(0, 30);
    }
}

TEST(ChunkEvent, BudgetsWithFortyByteAttributes) {
    // The fixed text before the value is 17 bytes and the closing quote 1, so 22 letters bring the
    // attributes to 40.
    const std::string attrs = "type=\"msg\" from=\"" + std::string(40 - 17 - 1, 'a') + "\"";
    ASSERT_EQ(attrs.size(), 40u);
    // The first slice gets 400 - (40 + 56) = 304 bytes and a later one 400 - 55 = 345, since later
    // chunks leave the attributes out. The last 300 bytes fill the third chunk partly.
    const std::string body(304 + 345 + 300, 'b');
    const auto chunks = chunk_event(element(attrs, body), 400, "0123abcd");
    ASSERT_EQ(chunks.size(), 3u);
    std::vector<Chunk> read;
    for (const auto& c : chunks)
        read.push_back(read_chunk(c));
    EXPECT_EQ(read[0].slice.size(), 304u);
    EXPECT_EQ(read[1].slice.size(), 345u);
    EXPECT_EQ(read[2].slice.size(), 300u);
    EXPECT_EQ(read[0].attrs, attrs);
    EXPECT_EQ(read[1].attrs, "");
    EXPECT_EQ(chunks[1],
              "<EVENT-PART seq=\"2/3\" id=\"0123abcd\">" + std::string(345, 'b') + "</EVENT-PART>");
    for (const auto& c : chunks)
        EXPECT_LE(c.size(), 400u);
}

TEST(ChunkEvent, NoCutWhenBudgetsTooSmall) {
    const std::string body(1000, 'z');
    // below 87 the later budget is under 32; without attributes the first
    // budget (limit - 56) reaches 32 at 88
    const std::string bare = element("", body);
    EXPECT_EQ(chunk_event(bare, 86).size(), 1u);
    EXPECT_EQ(chunk_event(bare, 87).size(), 1u);
    EXPECT_GT(chunk_event(bare, 88).size(), 1u);
    // first budget below 32: limit - (attrs + 56) < 32
    const std::string attrs = "type=\"m\" x=\"" + std::string(300, 'q') + "\"";
    // With 31 bytes left for the first slice the element stays whole, over the limit; one more
    // byte and it is cut.
    EXPECT_EQ(chunk_event(element(attrs, body), attrs.size() + 56 + 31).size(), 1u);
    EXPECT_GT(chunk_event(element(attrs, body), attrs.size() + 56 + 32).size(), 1u);
}

TEST(ChunkEvent, NoAttributesUsesShortFormThroughout) {
    const auto chunks = chunk_event(element("", std::string(500, 'n')), 200, "00000000");
    ASSERT_GT(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].starts_with("<EVENT-PART seq=\"1/"));
    for (const auto& c : chunks)
        EXPECT_EQ(read_chunk(c).attrs, "") << c;
}

TEST(ChunkEvent, RebuildsTheEscapedBodyAndNeverSplitsCharacters) {
    // Escaped entities and multi-byte characters of every width, at many
    // limits, so slice ends fall on every kind of position.
    std::string raw;
    // Each round adds characters of one to four bytes, some that need escaping and a line break.
    // The 120 rounds make 1800 raw bytes, twice the largest limit tried.
    for (int i = 0; i < 120; ++i)
        raw += "a&<\u00e9\u8a9e\U0001F600\r\n\"";
    const std::string el = render_msg_event("sender-1", {{"msg-id", "k7"}}, raw);
    const auto split = split_event_for_chunking(el);
    ASSERT_TRUE(split.has_value());
    // Starts at the smallest limit that still allows a cut. The step of 7 shifts the slice ends
    // against the repeating pattern.
    for (std::size_t limit = split->attrs.size() + 56 + 32; limit < 900; limit += 7) {
        const auto chunks = chunk_event(el, limit, "deadbeef");
        ASSERT_GT(chunks.size(), 1u);
        std::string rebuilt;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const Chunk c = read_chunk(chunks[i]);
            EXPECT_EQ(c.seq, i + 1);
            EXPECT_EQ(c.total, chunks.size());
            EXPECT_EQ(c.id, "deadbeef");
            EXPECT_TRUE(is_char_boundary(c.slice, 0) && utf8_decode_at(c.slice, 0).valid) << limit;
            const std::size_t last = c.slice.size();
            // Walks back from the last byte to the start of the last character. Its decoded length
            // must reach exactly to the end of the slice.
            std::size_t b = last - 1;
            while (!is_char_boundary(c.slice, b))
                --b;
            EXPECT_EQ(utf8_decode_at(c.slice, b).len, last - b)
                << "cut inside a character at limit " << limit;
            EXPECT_LE(chunks[i].size(), limit);
            rebuilt += c.slice;
        }
        // The slices are joined in order and compared with the escaped body, not with raw, because
        // cutting works on the escaped text. A lost or repeated byte would show here.
        EXPECT_EQ(rebuilt, split->body) << limit;
    }
}

TEST(ChunkEvent, SplitParts) {
    // Blanks around the attributes are trimmed. A newline after the closing tag, or an opening tag
    // that never ends, gives no split at all.
    auto s = split_event_for_chunking("<EVENT  type=\"m\" a=\"b\"  >body</EVENT>");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->name, "EVENT");
    EXPECT_EQ(s->attrs, "type=\"m\" a=\"b\"");
    EXPECT_EQ(s->body, "body");
    EXPECT_FALSE(split_event_for_chunking("<EVENT type=\"m\">body</EVENT>\n").has_value());
    EXPECT_FALSE(split_event_for_chunking("<EVENT type=\"m\"").has_value());
}

TEST(ChunkId, FromTheClock) {
    // Zero shows the padding to eight digits. The id for 2 is twice the id for 1: 0x7f4a7c15
    // doubled is 0xfe94f82a.
    EXPECT_EQ(chunk_id_from_nanos(0), "00000000");
    EXPECT_EQ(chunk_id_from_nanos(1), "7f4a7c15");
    EXPECT_EQ(chunk_id_from_nanos(2), "fe94f82a");
    EXPECT_EQ(chunk_id_from_nanos(123456789), chunk_id_from_nanos(123456789));
    // The value cannot be predicted here, so only its shape is checked: eight lower-case hex
    // digits, as read_chunk expects.
    const std::string id = new_chunk_id();
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
