// The checked hex decoder and its exact refusals, and the one SHA-256 against
// the standard's test vectors.
#include <gtest/gtest.h>

#include <string>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/proto/sha256.hpp"

namespace vyn::proto {
namespace {

TEST(HexDecodeChecked, BytesOrTheExactReason) {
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
    };
    for (const auto& c : cases) {
        auto got = hex_decode_checked(c.text);
        EXPECT_EQ(got ? hex_encode(*got) : got.error().text(), c.want) << c.text;
    }
}

TEST(Sha256, StandardVectorsInLowerCaseHex) {
    EXPECT_EQ(sha256_hex(std::string_view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::string million(1'000'000, 'a');
    EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
    EXPECT_EQ(sha256_hex(bytes), sha256_hex("abc"));
    EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0xAB, 0x10}), "00ab10");
}

TEST(PlatformTriple, NamesThisBuildsPlatform) {
#if defined(__x86_64__)
    EXPECT_EQ(platform_triple(), "x86_64-unknown-linux-gnu");
#endif
}

}  // namespace
}  // namespace vyn::proto
