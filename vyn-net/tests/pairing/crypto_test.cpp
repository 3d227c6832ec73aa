// The shared crypto routines against the published known-answer vectors: a
// wrong parameter (salt handling, counter, key padding) would change every
// code, key and tag built on them without any other test noticing.
#include "vyn/net/pairing/crypto.hpp"

#include <gtest/gtest.h>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net {
namespace {

using proto::Bytes;
using proto::hex_decode;
using proto::hex_encode;

// A literal that does not decode makes value() throw, so a mistyped vector ends the test instead
// of being compared as wrong bytes.
Bytes hex(std::string_view text) {
    return hex_decode(text).value();
}

Bytes repeat(std::uint8_t byte, std::size_t n) {
    // The parentheses pick the count-and-value constructor; braces would ask for a list of two
    // elements.
    return Bytes(n, byte);
}

TEST(Crypto, HmacVectors) {
    struct Case {
        const char* name;
        Bytes key;
        std::string_view message;
        // Null where the case has no SHA-1 value to check; the SHA-256 value is compared for every
        // case.
        const char* sha1;
        const char* sha256;
    };
    const Case cases[] = {
        {"RFC 2202/4231 case 1", repeat(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 2202/4231 case 2", Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 case 6: a key longer than a block", repeat(0xaa, 131),
         "Test Using Larger Than Block-Size Key - Hash Key First", nullptr,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // An empty key and message arrive as spans that may hold no address.
        {"empty key, empty message", Bytes{}, "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    // The key lengths take both paths of HMAC: 131 bytes exceed the 64-byte block, so that key is
    // hashed first, while the 20-byte, 4-byte and empty keys are padded with zeros.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sha1 != nullptr) {
            EXPECT_EQ(hex_encode(hmac_sha1(c.key, text_bytes(c.message))), c.sha1);
        }
        EXPECT_EQ(hex_encode(hmac_sha256(c.key, text_bytes(c.message))), c.sha256);
    }
}

TEST(Crypto, HkdfVectorsAndTheZeroSalt) {
    // The output's size sets how much is derived: 42 bytes take one whole 32-byte block and 10
    // bytes of a second, so both the chaining of blocks and the cut at the end are checked.
    std::array<std::uint8_t, 42> okm{};
    // Key material, salt, info, then output: salt and info are both plain bytes, so swapping them
    // would compile and only change the result.
    hkdf_sha256(repeat(0x0b, 22), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), okm);
    EXPECT_EQ(hex_encode(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

    // RFC 5869 case 3: no salt and no info. No salt means 32 zero bytes.
    const char* case3 =
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
    hkdf_sha256(repeat(0x0b, 22), {}, {}, okm);
    EXPECT_EQ(hex_encode(okm), case3);
    // HMAC pads a short key with zeros to its block size, so an empty salt and 32 zero bytes must
    // derive the same output.
    hkdf_sha256(repeat(0x0b, 22), repeat(0, 32), {}, okm);
    EXPECT_EQ(hex_encode(okm), case3);

    // HKDF numbers its blocks with one byte, from 1 to 255, which caps the output at 255 * 32 =
    // 8160 bytes; 8161 is the first length refused.
    std::vector<std::uint8_t> too_long(255 * 32 + 1);
    EXPECT_THROW(hkdf_sha256(repeat(1, 20), {}, {}, too_long), std::invalid_argument);
}

TEST(Crypto, ChaCha20OfRfc8439) {
    // Section 2.4.2: key 00..1f, nonce 00 00 00 00 00 00 00 4a 00 00 00 00, counter 1.
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    const std::array<std::uint8_t, 12> nonce{0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    const std::string_view plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen "
        "would be it.";
    // The cipher works in place, so the text is copied into a buffer it can overwrite. Its 114
    // bytes span two 64-byte keystream blocks, which also checks that the counter moves from 1 to
    // 2.
    Bytes data(plain.begin(), plain.end());
    chacha20_xor(key, nonce, 1, data);
    EXPECT_EQ(
        hex_encode(data),
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
        "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
        "5af90bbf74a35be6b40b8eedf2785e42874d");
    // The same key, nonce and counter give the same keystream, so a second XOR restores the text.
    chacha20_xor(key, nonce, 1, data);
    EXPECT_EQ(std::string(data.begin(), data.end()), plain);
}

TEST(Crypto, ConstantTimeEquality) {
    const Bytes a = hex("00112233445566778899");
    struct Case {
        Bytes b;
        bool equal;
    };
    // The 11-byte case ends in 00, so a comparison that read the missing byte as zero would
    // wrongly pass it.
    const Case cases[] = {
        {a, true},
        {hex("01112233445566778899"), false},  // first byte
        {hex("00112233445566778898"), false},  // last byte
        {hex("001122334455667788"), false},    // a prefix
        {hex("0011223344556677889900"), false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ct_equal(a, c.b), c.equal) << hex_encode(c.b);
    EXPECT_TRUE(ct_equal(Bytes{}, Bytes{}));
    EXPECT_TRUE(ct_equal(std::string_view("287082"), std::string_view("287082")));
    // Text is compared as it stands: the trailing space makes 7 characters against 6, and nothing
    // is trimmed.
    EXPECT_FALSE(ct_equal(std::string_view("287082"), std::string_view("287082 ")));
}

}  // namespace
}  // namespace vyn::net
