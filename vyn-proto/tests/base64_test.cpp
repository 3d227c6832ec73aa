/*
 * Checks that Base64 decoding accepts only the canonical padded spelling, that encoding and
 * decoding undo each other, and that error messages carry an offset or a rule but not the input.
 */
#include <gtest/gtest.h>

#include "vyn/proto/base64.hpp"

namespace vyn::proto {
namespace {

TEST(Base64, DecodesOnlyCanonicalPaddedText) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> bytes;  // none: refused
    } cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGk", std::nullopt},   // unpadded
        {"aGl=", std::nullopt},  // bits left over after the last byte
        {"aA==", "h"},
        {"aB==", std::nullopt},  // 4 spare bits not zero
        {"aGVsbG8=", "hello"},
        {"aGVsbA==", "hell"},
        {"aGVs", "hel"},
        {"aGVs====", std::nullopt},  // padding beyond two
        {"a===", std::nullopt},
        {"====", std::nullopt},
        {"aG=k", std::nullopt},  // "=" inside the text
        {"aG k", std::nullopt},  // blank
        {"aGk=\n", std::nullopt},
        {"aGk-", std::nullopt},  // URL-safe alphabet is not this one
        {"+/+/", "\xfb\xff\xbf"},
    };
    // A refused case only has to fail here; the wording of the errors is checked in the last test.
    for (const auto& c : cases) {
        auto got = b64_decode(c.text);
        if (c.bytes) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
            EXPECT_EQ(*got, *c.bytes) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text;
        }
    }
}

TEST(Base64, EncodeRoundTripsEveryLengthAndByte) {
    std::string bytes;
    // Lengths run from 0 to 299, so all three padding shapes occur. Because 7 and 256 share no
    // factor, the first 256 appended bytes are all different, which covers every byte value.
    for (int i = 0; i < 300; ++i) {
        auto text = b64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = b64_decode(text);
        ASSERT_TRUE(back.has_value()) << i;
        EXPECT_EQ(*back, bytes);
        bytes += static_cast<char>(i * 7 + 3);
    }
    EXPECT_EQ(b64_encode(std::string_view("hi")), "aGk=");
}

TEST(Base64, ErrorTextsNameThePlaceNotTheContent) {
    EXPECT_EQ(b64_decode("aGk").error().text(),
              "invalid Base64 length (not a multiple of 4 with \"=\" padding)");
    EXPECT_EQ(b64_decode("aG*k").error().text(), "invalid Base64 symbol at offset 2");
    // "l" has the value 37, binary 100101, and before one "=" its two low bits belong to no byte.
    // "k" is 36, binary 100100, and leaves them zero, so "aGk=" is the accepted form.
    EXPECT_EQ(b64_decode("aGl=").error().text(),
              "invalid Base64 last symbol at offset 2 (non-zero trailing bits)");
    EXPECT_EQ(b64_decode("a===").error().text(), "invalid Base64 padding");
}

}  // namespace
}  // namespace vyn::proto
