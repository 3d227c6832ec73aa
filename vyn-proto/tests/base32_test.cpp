// Base32: the published vectors, and the strict reading that gives every byte
// string exactly one text (sealed codes are compared and opened as texts).
#include "vyn/proto/base32.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace vyn::proto;
using Kind = Base32Error::Kind;

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(Base32, Rfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
    };
    for (auto [plain, text] : cases) {
        EXPECT_EQ(base32_encode(bytes_of(plain)), text) << plain;
        EXPECT_EQ(base32_decode(text), bytes_of(plain)) << text;
    }
}

TEST(Base32, TwentyBytesAreThirtyTwoCharacters) {
    const Bytes seed = bytes_of("12345678901234567890");
    EXPECT_EQ(base32_encode(seed), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST(Base32, RefusesEveryMalformedText) {
    const std::pair<std::string_view, Base32Error> cases[] = {
        {"mzxw6", {Kind::BadChar, 0}},     // lower case is the caller's to fold
        {"MZXW6YQ=", {Kind::BadChar, 7}},  // no "=" fill
        {"MZXW6===", {Kind::BadChar, 5}},
        {"MZ0Q", {Kind::BadChar, 2}},  // 0, 1, 8 and 9 are not in the alphabet
        {"MZ1Q", {Kind::BadChar, 2}},
        {"MZ8Q", {Kind::BadChar, 2}},
        {"MZ9Q", {Kind::BadChar, 2}},
        {"MZ Q", {Kind::BadChar, 2}},
        {"MZXQ\n", {Kind::BadChar, 4}},
        {"M", {Kind::BadLength}},  // 1, 3 and 6 characters past a multiple of 8
        {"MZX", {Kind::BadLength}},
        {"MZXW6Y", {Kind::BadLength}},
        {"MZXW6YTBM", {Kind::BadLength}},
        {"MZ", {Kind::TrailingBits}},  // "f" is MY; Z sets the lowest unused bit
        {"MZXR", {Kind::TrailingBits}},
        {"MZXW7", {Kind::TrailingBits}},
        {"MZXW6YR", {Kind::TrailingBits}},
        {"MZXW6YTBOJ", {Kind::TrailingBits}},
    };
    for (const auto& [text, want] : cases) {
        auto r = base32_decode(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), want) << text;
    }
    EXPECT_EQ(base32_decode("MZ0Q").error().text(), "invalid base32 character at 2");
    EXPECT_EQ(base32_decode("M").error().text(), "invalid base32 length");
    EXPECT_EQ(base32_decode("MZ").error().text(), "non-zero trailing bits in base32");
}

// Every byte string round-trips, and every text that decodes is the one text
// of its bytes: a second spelling of the same bytes would be a second code.
TEST(Base32, RoundTripAndCanonicalForm) {
    std::mt19937 rng(32);
    for (int i = 0; i < 2000; ++i) {
        Bytes b(rng() % 40);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        const std::string text = base32_encode(b);
        EXPECT_EQ(text.size(), (b.size() * 8 + 4) / 5);
        EXPECT_EQ(base32_decode(text), b);
    }
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=a0 ";
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text(rng() % 12, 'A');
        for (auto& c : text)
            c = alphabet[rng() % alphabet.size()];
        if (auto r = base32_decode(text)) {
            ++decoded;
            EXPECT_EQ(base32_encode(*r), text);
        }
    }
    EXPECT_GT(decoded, 100);
}

}  // namespace
