// The hex codec and the decoder's exact refusals, and the one SHA-256 against
// the standard's test vectors.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/proto/sha256.hpp"

namespace vyn::proto {
namespace {

// The length is checked before the bytes: "aa\n" is refused as odd, not for its newline. Otherwise
// the first bad byte is named, without zero padding, as in 0x7. That literal is written in two
// pieces because a hex escape would otherwise swallow the digit after it.
TEST(HexDecode, BytesOrTheExactReason) {
    struct Case {
        std::string text;
        std::string want;  // the bytes as lower-case hex, or the refusal
    } cases[] = {
        {"0aFf", "0aff"},
        {"", ""},
        {"abc", "hex length 3 is odd"},
        {"zz", "non-hex byte 0x7a"},
        {"a-", "non-hex byte 0x2d"},
        {"0x12", "non-hex byte 0x78"},
        {"12 3", "non-hex byte 0x20"},
        {std::string("\x07"
                     "0",
                     2),
         "non-hex byte 0x7"},
        {"\xC3\xA9", "non-hex byte 0xc3"},
        {"aa\n", "hex length 3 is odd"},
        {std::string(127, 'a'), "hex length 127 is odd"},
        {"0g", "non-hex byte 0x67"},
        {"00ABff", "00abff"},
        {std::string(62, 'a') + "ag", "non-hex byte 0x67"},
        {std::string(62, 'a') + "a ", "non-hex byte 0x20"},
        {std::string(62, 'a') + "+1", "non-hex byte 0x2b"},
        {std::string(62, 'a') + "\xC3\xA9", "non-hex byte 0xc3"},
        {"0x", "non-hex byte 0x78"},
        {std::string(63, 'a'), "hex length 63 is odd"},
        {"1", "hex length 1 is odd"},
    };
    for (const auto& c : cases) {
        auto got = hex_decode(c.text);
        // Decoded bytes are encoded again, so one string column can hold either outcome, and
        // upper-case input must come back in lower case.
        EXPECT_EQ(got ? hex_encode(*got) : got.error().text(), c.want) << c.text;
    }
}

// The decoder behind both forms; a buffer of another size is the caller's
// mistake, not the text's.
TEST(HexDecode, IntoABufferOfExactlyItsSize) {
    std::array<std::uint8_t, 2> out{};
    ASSERT_TRUE(hex_decode_into("0aFf", out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0x0a, 0xff}));
    // Four digits fit the two-byte buffer, so the fault lies in the text and comes back as an
    // error value. The sizes below do not fit, needing one and three bytes, and those throw.
    EXPECT_EQ(hex_decode_into("0a1g", out).error().text(), "non-hex byte 0x67");
    EXPECT_THROW((void)hex_decode_into("0a", out), std::invalid_argument);
    EXPECT_THROW((void)hex_decode_into("0aff00", out), std::invalid_argument);
}

TEST(Sha256, StandardVectorsInLowerCaseHex) {
    EXPECT_EQ(sha256_hex(std::string_view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave no room in the first 64-byte block for the padding byte and the 8-byte
    // length (56 + 1 + 8 = 65), so the padding spills into a second block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks, so the padding takes a block of its own.
    const std::string million(1'000'000, 'a');
    EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
    EXPECT_EQ(sha256_hex(bytes), sha256_hex("abc"));
    EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(hex_encode(std::span<const std::uint8_t>{}), "");
    // Raw bytes held in a text read the same, every byte (NUL and the high half) included.
    EXPECT_EQ(hex_encode(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
    EXPECT_EQ(hex_encode(std::string_view()), "");
    for (std::string_view lower : {"", "0123456789abcdef", "00ff"})
        EXPECT_TRUE(is_lower_hex(lower)) << lower;
    // Upper case is refused here although the decoder reads it. The explicit length keeps the NUL
    // inside the last view.
    for (std::string_view other : {std::string_view("00FF"), std::string_view("0x"), std::string_view("g"),
                                   std::string_view(" 0"), std::string_view("0\0", 2)})
        EXPECT_FALSE(is_lower_hex(other)) << other;
}

// In pieces, the digest is the one of the pieces joined, wherever the cuts fall
// against the 64-byte blocks.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    std::string whole;
    // Since 7 is odd, i * 7 cut to a byte runs through all 256 values before repeating. The 300
    // bytes make four full blocks and 44 bytes over.
    for (int i = 0; i < 300; ++i)
        whole += static_cast<char>(i * 7);
    // The cuts sit where buffering can go wrong: 55 and 56 around the room for the length, 63 to
    // 65 around a block edge, 0 and 300 with one piece empty.
    for (std::size_t cut : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 299u, 300u}) {
        Sha256 pieces;
        pieces.update(std::string_view(whole).substr(0, cut))
            .update(std::string_view())
            .update(std::string_view(whole).substr(cut));
        EXPECT_EQ(pieces.finish(), sha256(whole)) << cut;
    }
    Sha256 million;
    const std::string thousand(1000, 'a');
    // Each piece is 15 blocks and 40 bytes, so the fill of the last block shifts from call to
    // call: 40, 16, 56 and so on.
    for (int i = 0; i < 1000; ++i)
        million.update(thousand);
    EXPECT_EQ(hex_encode(million.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(PlatformTriple, NamesThisBuildsPlatform) {
#if defined(__x86_64__)
    // On other architectures the test body is empty and passes without checking anything.
    EXPECT_EQ(platform_triple(), "x86_64-unknown-linux-gnu");
#endif
}

}  // namespace
}  // namespace vyn::proto
