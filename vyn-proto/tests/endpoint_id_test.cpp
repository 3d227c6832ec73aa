// The endpoint-id rule guards every id that becomes a path: its character
// classes are tested at every range edge, and its error texts exactly.
#include "vyn/proto/endpoint_id.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vyn/proto/utf8.hpp"

namespace {

using vyn::proto::AddrError;
using vyn::proto::AddrPart;
using vyn::proto::EndpointIdError;
using vyn::proto::parse_qualified_addr;
using vyn::proto::validate_endpoint_id;
using EndpointIdKind = EndpointIdError::Kind;

std::string u8(char32_t c) {
    std::string s;
    vyn::proto::utf8_append(s, c);
    return s;
}

// n counts units, not bytes: 64 copies of a three-byte character make 192 bytes but 64 characters.
std::string repeat(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

TEST(EndpointIdChar, ClassesAtEveryRangeEdge) {
    struct Case {
        char32_t ch;
        bool allowed;
    };
    // Each allowed range is tested at its ends and just outside them: "/" and ":" enclose the
    // digits, "@" and "[" the capitals, "`" and "{" the small letters. The wider ranges run from
    // 0x3040 to 0x309F, 0x30A0 to 0x30FF and 0x4E00 to 0x9FFF, so 0x3100 and 0xA000 are already
    // refused.
    const Case cases[] = {
        {U'0', true},     {U'9', true},    {U'/', false},  {U':', false},   {U'@', false},   {U'A', true},
        {U'Z', true},     {U'[', false},   {U'`', false},  {U'a', true},    {U'z', true},    {U'{', false},
        {U'-', true},     {U'_', true},    {U'.', false},  {U' ', false},   {U'\0', false},  {U'\\', false},
        {U'"', false},    {0x00E9, false},  // é
        {0x303F, false},  {0x3040, true},  {0x3099, true}, {0x309A, true},  {0x309D, true},  {0x309F, true},
        {0x30A0, true},   {0x30FC, true},  {0x30FF, true}, {0x3100, false}, {0x3400, false},  // CJK ext A
        {0x4DFF, false},  {0x4E00, true},  {0x9FFF, true}, {0xA000, false}, {0xFF71, false},  // half-width ｱ
        {0xFF21, false},   // full-width Ａ
        {0x20000, false},  // CJK ext B
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vyn::proto::is_endpoint_id_char(c.ch), c.allowed)
            << std::hex << static_cast<unsigned>(c.ch);
        // validate_endpoint_id agrees with the class on a one-character id
        EXPECT_EQ(validate_endpoint_id(u8(c.ch)).has_value(), c.allowed)
            << std::hex << static_cast<unsigned>(c.ch);
    }
}

TEST(EndpointId, RuleOrderAndPositions) {
    struct Case {
        std::string id;
        std::optional<EndpointIdError> error;
    };
    // The rules apply in order: empty, then length, then the first bad character. Both len and pos
    // count characters, not bytes: in "日本語!" the "!" is at position 3 although nine bytes come
    // before it. Invalid UTF-8 is reported as 0xFFFD at the place where decoding failed, so
    // "ab\x80" gives position 2.
    const Case cases[] = {
        {"builder", std::nullopt},
        {"a-b_C9", std::nullopt},
        {"", EndpointIdError{.kind = EndpointIdKind::Empty}},
        {repeat("a", 64), std::nullopt},
        {repeat("a", 65), EndpointIdError{.kind = EndpointIdKind::TooLong, .len = 65, .max = 64}},
        {repeat("日", 64), std::nullopt},  // 192 bytes, 64 characters
        {repeat("日", 65), EndpointIdError{.kind = EndpointIdKind::TooLong, .len = 65, .max = 64}},
        // length is judged before characters
        {repeat(" ", 65), EndpointIdError{.kind = EndpointIdKind::TooLong, .len = 65, .max = 64}},
        {"x y", EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = U' ', .pos = 1}},
        {"\u00e9", EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = 0xE9, .pos = 0}},
        {"日本語!", EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = U'!', .pos = 3}},
        {"..", EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = U'.', .pos = 0}},
        {"a/b", EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = U'/', .pos = 1}},
        {" builder", EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = U' ', .pos = 0}},
        {std::string("ab\0c", 4), EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = U'\0', .pos = 2}},
        // bytes that are not UTF-8 never pass: a stray continuation byte, an
        // overlong "/" and an encoded surrogate
        {"ab\x80", EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = 0xFFFD, .pos = 2}},
        {"a\xC0\xAF", EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = 0xFFFD, .pos = 1}},
        {"\xED\xA0\x80", EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = 0xFFFD, .pos = 0}},
        {"\xE6\x97",
         EndpointIdError{.kind = EndpointIdKind::BadChar, .ch = 0xFFFD, .pos = 0}},  // truncated 日
    };
    for (const auto& c : cases) {
        auto r = validate_endpoint_id(c.id);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.id;
            // The whole error is compared, so fields that a case leaves out must still hold their
            // defaults. An Empty error, for example, may not carry a stray position.
            EXPECT_EQ(r.error(), *c.error) << c.id;
        } else {
            EXPECT_TRUE(r.has_value()) << c.id << ": " << r.error().text();
        }
    }
}

TEST(EndpointId, ErrorTexts) {
    EXPECT_EQ(EndpointIdError{.kind = EndpointIdKind::Empty}.text(), "endpoint id must not be empty");
    EXPECT_EQ(validate_endpoint_id(repeat("a", 65)).error().text(),
              "endpoint id too long (65 chars; max 64)");
    // The text shows the character in its quoted debug form, so a blank stays visible, and it
    // lists the allowed set in full.
    EXPECT_EQ(validate_endpoint_id("x y").error().text(),
              "endpoint id has a disallowed character ' ' at position 1 (allowed: A-Z a-z 0-9 - _ and "
              "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)");
}

TEST(EndpointId, CharacterDebugForm) {
    struct Case {
        char32_t ch;
        const char* shown;
    };
    const Case cases[] = {
        {U':', "':'"},           {U' ', "' '"},      {U'\t', "'\\t'"},    {U'\r', "'\\r'"},
        {U'\n', "'\\n'"},        {U'\0', "'\\0'"},   {U'\'', "'\\''"},    {U'\\', "'\\\\'"},
        {U'"', "'\"'"},          {0xE9, "'\u00e9'"}, {0x1B, "'\\u{1b}'"},  // control
        {0x7F, "'\\u{7f}'"},                                               // control
        {0xA0, "'\\u{a0}'"},      // no-break space: a separator other than the space
        {0x3000, "'\\u{3000}'"},  // ideographic space
        {0x200B, "'\\u{200b}'"},  // format character
        {0x0301, "'\\u{301}'"},   // combining mark
        {0xE000, "'\\u{e000}'"},  // private use
        {0x0378, "'\\u{378}'"},   // unassigned
        {0xFF71, "'\uff71'"},     // printable, refused by the rule but shown as itself
    };
    for (const auto& c : cases)
        EXPECT_EQ(vyn::proto::char_debug_form(c.ch), c.shown);
}

// The text form quotes with '"', so that quote is escaped and the other is not.
TEST(EndpointId, TextDebugForm) {
    // One case gives its length, 9, because its text contains a NUL, where construction from a
    // plain literal would stop. An invalid byte is shown as the replacement character U+FFFD
    // instead of being escaped.
    struct Case {
        std::string text;
        const char* shown;
    } cases[] = {
        {"", "\"\""},
        {"node-a", "\"node-a\""},
        {"a\"b'c", "\"a\\\"b'c\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("t\tr\rn\nz\0e", 9), "\"t\\tr\\rn\\nz\\0e\""},
        {"\x1b[31m\x7f", "\"\\u{1b}[31m\\u{7f}\""},
        {"caf\u00e9 \u3000", "\"caf\u00e9 \\u{3000}\""},
        {"bad\xff", "\"bad\ufffd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vyn::proto::string_debug_form(c.text), c.shown) << c.text;
}

TEST(QualifiedAddr, Parses) {
    struct Case {
        std::string text;
        std::optional<std::string> subnet;
        std::string endpoint;
        std::optional<std::string> node;
    };
    // A qualifier that is absent is nullopt, not an empty string; the comparison below tells the
    // two apart. The last case shows that the delimiters are found correctly among multi-byte
    // characters.
    const Case cases[] = {
        {"builder", std::nullopt, "builder", std::nullopt}, {"team:builder@hub", "team", "builder", "hub"},
        {"team:builder", "team", "builder", std::nullopt},  {"builder@hub", std::nullopt, "builder", "hub"},
        {"チーム:日本@ノード", "チーム", "日本", "ノード"},
    };
    for (const auto& c : cases) {
        auto r = parse_qualified_addr(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
        EXPECT_EQ(*r, (vyn::proto::QualifiedAddr{c.subnet, c.endpoint, c.node})) << c.text;
    }
}

TEST(QualifiedAddr, FailuresNameThePartAndCountWithinIt) {
    struct Case {
        std::string text;
        AddrError error;
    };
    // The node is split off at the last "@" and the subnet at the first ":" of what remains.
    // "a:b:c" thus becomes subnet "a" and id "b:c", whose ":" is at position 1 within the id, and
    // "a@b@c" leaves the id "a@b". A delimiter with nothing beside it makes an empty part, which
    // is an error and not an absent qualifier. When several parts are bad, the id is reported
    // first, then the subnet, then the node.
    const Case cases[] = {
        {"", {AddrPart::Id, {.kind = EndpointIdKind::Empty}}},
        {"builder@", {AddrPart::Node, {.kind = EndpointIdKind::Empty}}},
        {":builder", {AddrPart::Subnet, {.kind = EndpointIdKind::Empty}}},
        {"@hub", {AddrPart::Id, {.kind = EndpointIdKind::Empty}}},
        {"a:b:c", {AddrPart::Id, {.kind = EndpointIdKind::BadChar, .ch = U':', .pos = 1}}},
        {"a@b@c", {AddrPart::Id, {.kind = EndpointIdKind::BadChar, .ch = U'@', .pos = 1}}},
        // the node part follows the last "@", so a colon after it lands in the node
        {"a@hub:1", {AddrPart::Node, {.kind = EndpointIdKind::BadChar, .ch = U':', .pos = 3}}},
        // the endpoint id is reported first, whatever else is wrong
        {"x:b!@", {AddrPart::Id, {.kind = EndpointIdKind::BadChar, .ch = U'!', .pos = 1}}},
        {"s.1:b@n.2", {AddrPart::Subnet, {.kind = EndpointIdKind::BadChar, .ch = U'.', .pos = 1}}},
    };
    for (const auto& c : cases) {
        auto r = parse_qualified_addr(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text << ": " << r.error().text();
    }
}

TEST(QualifiedAddr, ErrorTexts) {
    // The prefix names the part that failed, while the rest is the plain endpoint id text, which
    // says "endpoint id" even for a node or subnet.
    EXPECT_EQ(parse_qualified_addr("").error().text(), "invalid endpoint id: endpoint id must not be empty");
    EXPECT_EQ(parse_qualified_addr("builder@").error().text(),
              "invalid node qualifier: endpoint id must not be empty");
    EXPECT_EQ(parse_qualified_addr(":builder").error().text(),
              "invalid subnet qualifier: endpoint id must not be empty");
    EXPECT_EQ(
        parse_qualified_addr("a@hub:1").error().text(),
        "invalid node qualifier: endpoint id has a disallowed character ':' at position 3 (allowed: A-Z "
        "a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)");
}

TEST(ShortId, FirstEightCharacters) {
    EXPECT_EQ(vyn::proto::short_id("0123456789abcdef"), "01234567");
    EXPECT_EQ(vyn::proto::short_id("abc"), "abc");
    EXPECT_EQ(vyn::proto::short_id(""), "");
    // The cut counts characters: these eight take 24 bytes, and cutting at eight bytes would split
    // the third one. Shorter ids come back whole.
    EXPECT_EQ(vyn::proto::short_id("日本語のエンドポイントです"), "日本語のエンドポ");
}

TEST(EngineRoomId, OnlyTheExactText) {
    // The engine room's privileges hang on this test: no near form may pass.
    EXPECT_TRUE(vyn::proto::is_engine_room_id("engine-room"));
    // The near forms vary one thing at a time: a suffix, letter case, a blank in front, a newline
    // behind, a missing letter and another separator. Trimming or case folding before the
    // comparison would let some of them through.
    for (std::string_view near :
         {"engine-room-2", "Engine-Room", " engine-room", "engine-room\n", "engine-roo", "engine_room", ""})
        EXPECT_FALSE(vyn::proto::is_engine_room_id(near)) << near;
    // The explicit length 12 keeps the NUL after the eleven letters in the view. A comparison that
    // stops at a NUL would wrongly accept it.
    EXPECT_FALSE(vyn::proto::is_engine_room_id(std::string_view("engine-room\0", 12)));
}

}  // namespace
