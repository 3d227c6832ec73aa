// The UTF-8 reader decides what the endpoint-id rule sees, so ill-formed
// input must never decode to an allowed character.
#include "vyn/proto/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vyn::proto;

TEST(Utf8, DecodesAndRefuses) {
    struct Case {
        std::string bytes;
        char32_t ch;
        std::size_t len;
        bool valid;
    };
    const Case cases[] = {
        {"a", U'a', 1, true},
        {"\xc3\xa9", 0xE9, 2, true},
        {"\xe6\x97\xa5", 0x65E5, 3, true},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        {"\x80", 0xFFFD, 1, false},              // stray continuation
        {"\xc1\xa1", 0xFFFD, 1, false},          // overlong "a"
        {"\xe0\x80\xaf", 0xFFFD, 1, false},      // overlong "/"
        {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate
        {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
        {"\xe6\x97", 0xFFFD, 1, false},          // truncated
        {"\xe6\x41\x41", 0xFFFD, 1, false},      // continuation missing
        {"\xff", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        const Utf8Char got = utf8_decode_at(c.bytes, 0);
        EXPECT_EQ(got.ch, c.ch) << c.bytes;
        EXPECT_EQ(got.len, c.len) << c.bytes;
        EXPECT_EQ(got.valid, c.valid) << c.bytes;
        if (c.valid) {
            std::string back;
            utf8_append(back, c.ch);
            EXPECT_EQ(back, c.bytes);
        }
    }
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode_white_space(" \t\r\n\u3000\u00a0x y\u2028\u0085 "), "x y");
    EXPECT_EQ(trim_unicode_white_space("\u200bx"), "\u200bx");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode_white_space("  "), "");
    EXPECT_EQ(trim_unicode_white_space("x\xa0"), "x\xa0");  // a stray byte is not a no-break space
    EXPECT_TRUE(is_blank("\u3000 \n"));
    EXPECT_FALSE(is_blank(" . "));
}

}  // namespace

namespace {

using namespace vyn::proto;

TEST(Utf8, WholeTextValidity) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x80\xa6"));
    EXPECT_FALSE(is_valid_utf8("caf\xc3"));       // cut inside a character
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(
        is_valid_utf8("a\x80"
                      "b"));  // a stray continuation byte
}

}  // namespace

namespace {

using namespace vyn::proto;

// One U+FFFD per ill-formed piece, the way a lossy conversion of a file name
// or path to text counts them, so the same bytes always give the same text.
TEST(Utf8, LossyConversionReplacesEachIllFormedPieceOnce) {
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"plain caf\xc3\xa9", "plain caf\xc3\xa9"},
        {"a\x80"
         "b",
         "a" + r + "b"},
        {"\xe6\x97", r},                      // a three-byte character cut short is one piece
        {"\xe6\x97x", r + "x"},               // also inside the text
        {"\xf0\x9f\x98", r},                  // a four-byte one cut after three bytes
        {"\xed\xa0\x80", r + r + r},          // a surrogate is three pieces: ED takes only 80..9F
        {"\xe0\x80\xaf", r + r + r},          // an overlong form too: E0 takes only A0..BF
        {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xc1\xa1", r + r},
        {"\xff\xfe", r + r},
        {"\xc3\xa9\xc3", "\xc3\xa9" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
    }
}

}  // namespace
