// Sealed knock codes: the fixed vector (which pins the labels, the key
// derivation, the tag-as-nonce and the text form), what parses, and that no
// altered block or foreign seed ever opens.
#include "vyn/net/codeseal/knock_code.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vyn/proto/base32.hpp"
#include "vyn/proto/hex.hpp"

namespace vyn::net {
namespace {

using proto::Bytes;

// The seed is the twenty ASCII characters themselves, 0x31, 0x32 and so on, not a decoded number
// or base32 text.
const Bytes seed_a = [] {
    const std::string_view ascii = "12345678901234567890";
    return Bytes(ascii.begin(), ascii.end());
}();
// The parentheses matter: this is twenty bytes of 0x42, where braces would give just the two bytes
// 20 and 0x42.
const Bytes seed_b(20, 0x42);
// The first 4 bytes of the Ed25519 public key of the seed 0x01 × 32.
constexpr KnockRoute route{0x8a, 0x88, 0xe3, 0xdd};
// Ten different byte values, so that a swapped or dropped byte shows. With the 4 route bytes they
// make a 14-byte payload, and the 8-byte tag brings a block to 22 bytes.
constexpr KnockSecret secret{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
// One block is 176 bits, which takes 36 base32 characters of 5 bits each; with the 6-character
// prefix the code is 42 long. The last character carries one bit of data and four spare bits that
// must be zero.
constexpr std::string_view vector_code = "vynkc_JSVZCZU6GEHOKDW7UUJ6HM5IKGBD5BT3MK6A";

// Seals the same payload once for each seed, one block per seed in the order given.
std::string seal(std::initializer_list<Bytes> seeds) {
    const std::vector<Bytes> list(seeds);
    return knock_code_seal(list, route, secret);
}

TEST(KnockCode, TheFixedVector) {
    EXPECT_EQ(KNOCK_CIPHER_LABEL.size(), 21u);
    EXPECT_EQ(KNOCK_MAC_LABEL.size(), 21u);
    // The block is pinned before its text form, so a failure here points at keys, cipher or tag,
    // and one only further down points at the encoding.
    EXPECT_EQ(proto::hex_encode(knock_code_seal_block(seed_a, route, secret)),
              "4cab91669e310ee50edfa513e3b3a851823e867b62bc");
    const std::string code = seal({seed_a});
    EXPECT_EQ(code, vector_code);
    EXPECT_EQ(code.size(), 42u);
    EXPECT_EQ(seal({seed_a}), code);  // deterministic

    auto blocks = knock_code_parse(code);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 1u);
    EXPECT_EQ(knock_code_open_block(seed_a, blocks->front()), (KnockCodePayload{route, secret}));
    EXPECT_EQ(knock_code_open_block(seed_b, blocks->front()), std::nullopt);

    // The 8-byte tag comes first and four zero bytes fill the nonce up to 12.
    EXPECT_EQ(knock_code_nonce(KnockTag{1, 2, 3, 4, 5, 6, 7, 8}),
              (std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
    // One seed serves both purposes, so the labels alone must keep the cipher key and the MAC key
    // apart.
    EXPECT_NE(knock_code_key(seed_a, KNOCK_CIPHER_LABEL), knock_code_key(seed_a, KNOCK_MAC_LABEL));
}

TEST(KnockCode, CaseOfPrefixAndBody) {
    std::string lower(vector_code);
    for (std::size_t i = KNOCK_CODE_PREFIX.size(); i < lower.size(); ++i) {
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    }
    EXPECT_EQ(knock_code_parse(lower), knock_code_parse(vector_code));
    auto blocks = knock_code_parse(lower);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(knock_code_open(*blocks, seed_a), (KnockCodePayload{route, secret}));

    std::string upper_prefix(vector_code);
    upper_prefix.replace(0, 6, "VYNKC_");
    EXPECT_FALSE(is_sealed_knock_code(upper_prefix));
    EXPECT_EQ(knock_code_parse(upper_prefix), std::nullopt);
    EXPECT_TRUE(is_sealed_knock_code(vector_code));
    // This check looks at the prefix alone: the bare prefix passes here, although parsing refuses
    // it for having no block.
    EXPECT_TRUE(is_sealed_knock_code("vynkc_"));
    EXPECT_FALSE(is_sealed_knock_code(" vynkc_JSVZ"));
}

TEST(KnockCode, MalformedTextsParseToNothing) {
    const std::string body(vector_code.substr(6));
    const std::string last_b = "vynkc_" + body.substr(0, 35) + "B";  // sets a bit beyond the 22 bytes
    // Neither length is a whole number of 22-byte blocks, so both are refused even though the
    // characters are valid base32.
    const Bytes bytes23(23, 7);
    const Bytes bytes21(21, 7);
    for (const std::string& text : {
             std::string("vynkc_"),
             "vynkc_" + body + "=",
             "vynkc_" + body.substr(0, 34) + "=A",
             "vynkc_" + body.substr(0, 10) + " " + body.substr(11),
             "vynkc_" + body.substr(0, 35) + "0",
             "vynkc_" + body.substr(0, 35) + "1",
             "vynkc_" + body.substr(0, 35) + "8",
             "vynkc_" + body.substr(0, 35) + "9",
             "vynkc_" + body + "\n",
             " vynkc_" + body,
             "vynkc_" + body.substr(0, 35),  // 35 characters: an invalid length
             last_b,
             "vynkc_" + proto::base32_encode(bytes21),
             "vynkc_" + proto::base32_encode(bytes23),
             "vynkc_" + body + proto::base32_encode(Bytes(5, 1)),
         }) {
        EXPECT_EQ(knock_code_parse(text), std::nullopt) << text;
    }
    // Guards the B case above: because the body really ends in A, whose value is 0, changing it to
    // B sets only the lowest spare bit and leaves the 22 bytes as they were.
    ASSERT_EQ(body.back(), 'A');
}

TEST(KnockCode, TwoSeedsEitherOpens) {
    const std::string code = seal({seed_a, seed_b});
    // The blocks are joined before encoding: 44 bytes are 352 bits, so 71 characters plus the
    // prefix make 77. Encoding each block by itself would give 78.
    EXPECT_EQ(code.size(), 77u);
    EXPECT_EQ(seal({seed_a, seed_b, Bytes(20, 0x43)}).size(), 112u);
    auto blocks = knock_code_parse(code);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    for (const Bytes& seed : {seed_a, seed_b}) {
        EXPECT_EQ(knock_code_open(*blocks, seed), (KnockCodePayload{route, secret}));
    }
    // Blocks keep the seeds' order.
    EXPECT_TRUE(knock_code_open_block(seed_a, (*blocks)[0]));
    EXPECT_TRUE(knock_code_open_block(seed_b, (*blocks)[1]));
    EXPECT_FALSE(knock_code_open_block(seed_a, (*blocks)[1]));
    EXPECT_EQ(knock_code_open(*blocks, Bytes(20, 0x44)), std::nullopt);
    // Seeds of other lengths derive keys too.
    const Bytes short_seed{1, 2, 3};
    auto one = knock_code_parse(seal({short_seed}));
    ASSERT_TRUE(one);
    EXPECT_TRUE(knock_code_open(*one, short_seed));
}

TEST(KnockCode, EverySingleBitFlipOpensToNothing) {
    const KnockBlock block = knock_code_seal_block(seed_a, route, secret);
    for (std::size_t bit = 0; bit < block.size() * 8; ++bit) {
        KnockBlock flipped = block;
        // Bit 13, for example, is mask 0x20 in byte 1. The loop covers all 176 bits, so tag and
        // encrypted payload are both reached.
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        for (const Bytes& seed : {seed_a, seed_b}) {
            EXPECT_EQ(knock_code_open_block(seed, flipped), std::nullopt) << "bit " << bit;
        }
    }
}

// Texts from outside, random or near-valid: parsing never fails hard, what
// parses is whole blocks, and only the sealed blocks themselves open.
TEST(KnockCode, ParsingArbitraryTexts) {
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(108);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567abcxyz=01 \n";
    const std::string valid(vector_code);
    const auto sealed = knock_code_parse(valid).value();
    int parsed = 0;
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        if (i % 2 == 0) {
            text = "vynkc_" + std::string(rng() % 120, 'A');
            for (std::size_t j = 6; j < text.size(); ++j)
                text[j] = alphabet[rng() % alphabet.size()];
        } else {
            text = valid;
            // Picks a place after the prefix; the character drawn may equal the old one or be its
            // other case, leaving the code unchanged.
            const std::size_t at = 6 + rng() % (text.size() - 6);
            text[at] = alphabet[rng() % alphabet.size()];
        }
        auto blocks = knock_code_parse(text);
        if (!blocks) continue;
        ++parsed;
        ASSERT_FALSE(blocks->empty());
        EXPECT_EQ(knock_code_open(*blocks, seed_b), std::nullopt) << text;
        // A change of letter case is the same code; any other change is not.
        if (*blocks != sealed) {
            EXPECT_EQ(knock_code_open(*blocks, seed_a), std::nullopt) << text;
        }
    }
    // Keeps the loop from passing emptily: if the parser refused everything, no check on parsed
    // blocks would ever run.
    EXPECT_GT(parsed, 25);
}

}  // namespace
}  // namespace vyn::net
