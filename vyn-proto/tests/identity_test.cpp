// Key forms: what crosses the wire and the key file must round-trip exactly,
// and every malformed form must fail with its own text.
#include "vyn/proto/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <set>
#include <vector>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/limits.hpp"

namespace {

using namespace vyn::proto;
using IdentityKind = IdentityError::Kind;

TEST(PublicKey, FromHexErrors) {
    EXPECT_EQ(public_key_from_hex(std::string(62, '0')).error(),
              (IdentityError{IdentityKind::BadLength, 32, 31}));
    EXPECT_EQ(public_key_from_hex(std::string(62, '0')).error().text(),
              "bad length: expected 32 bytes, got 31");
    EXPECT_EQ(public_key_from_hex(std::string(66, '0')).error().text(),
              "bad length: expected 32 bytes, got 33");
    EXPECT_EQ(public_key_from_hex("").error().text(), "bad length: expected 32 bytes, got 0");
    EXPECT_EQ(public_key_from_hex(std::string(64, 'g')).error().text(), "invalid hex");
    // y = 2 does not lie on the curve (x^2 would be a non-square)
    const std::string not_a_point = "02" + std::string(62, '0');
    EXPECT_EQ(public_key_from_hex(not_a_point).error().text(), "invalid ed25519 public key");
    // the identity point decodes but has small order: refused as well
    EXPECT_EQ(public_key_from_hex("01" + std::string(62, '0')).error().kind, IdentityKind::BadPublicKey);
}

TEST(PublicKey, HexRoundTripIsLowerCase) {
    const NodeSigningKey key = signing_key_generate();
    const std::string id = public_key_hex(signing_key_public(key));
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto back = public_key_from_hex(upper);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, signing_key_public(key));
    EXPECT_EQ(public_key_bytes(*back), key.public_key().bytes());
}

TEST(SigningKey, BytesRoundTripAndStablePublicKey) {
    Key32 seed;
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const NodeSigningKey a = signing_key_from_bytes(seed);
    const NodeSigningKey b = signing_key_from_bytes(seed);
    EXPECT_EQ(signing_key_to_bytes(a), seed);
    EXPECT_EQ(public_key_hex(signing_key_public(a)), public_key_hex(signing_key_public(b)));

    // RFC 8032 test 1: the all-known seed gives the published public key.
    auto rfc_seed = hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    ASSERT_TRUE(rfc_seed.has_value());
    const NodeSigningKey rfc =
        signing_key_from_bytes(std::span<const std::uint8_t, 32>(rfc_seed->data(), 32));
    EXPECT_EQ(public_key_hex(rfc.public_key()),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(SigningKey, GeneratedKeysDifferAndSignaturesVerify) {
    std::set<std::string> ids;
    for (int i = 0; i < 8; ++i)
        ids.insert(public_key_hex(signing_key_generate().public_key()));
    EXPECT_EQ(ids.size(), 8u);

    const NodeSigningKey key = signing_key_generate();
    const std::string msg = "node asserts this";
    const std::span<const std::uint8_t> m(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
    Signature sig = key.sign(m);
    EXPECT_TRUE(public_key_verify(key.public_key(), m, sig));
    sig[0] ^= 1;
    EXPECT_FALSE(public_key_verify(key.public_key(), m, sig));
    EXPECT_FALSE(public_key_verify(signing_key_generate().public_key(), m, key.sign(m)));
}

// Remembered keys: every verdict, first or repeated, is the point check's
// own, whatever came before it. Random bytes are mostly refused, the keys
// of seeds all pass, and a key one bit off a remembered one is checked afresh.
TEST(PublicKeyMemo, VerdictsAreThePointChecksOwn) {
    std::mt19937_64 rng(7);
    auto random_key = [&] {
        Key32 k;
        for (auto& b : k)
            b = static_cast<std::uint8_t>(rng());
        return k;
    };
    std::vector<Key32> inputs;
    for (int i = 0; i < 200; ++i) {
        inputs.push_back(random_key());
        Key32 seed = random_key();
        const Key32 valid = signing_key_from_bytes(seed).public_key().bytes();
        inputs.push_back(valid);
        Key32 near = valid;
        near[static_cast<std::size_t>(i) % near.size()] ^= static_cast<std::uint8_t>(1u << (i % 8));
        inputs.push_back(near);
    }
    // Each is asked again at once, while the first answer is surely remembered.
    int passed = 0, refused = 0;
    for (const auto& k : inputs) {
        const bool want = crypto_core_ed25519_is_valid_point(k.data()) == 1;
        for (int ask = 0; ask < 2; ++ask) {
            const auto got = public_key_from_bytes(k);
            ASSERT_EQ(got.has_value(), want) << hex_encode(k) << " asked " << ask + 1 << " times";
            if (got) {
                EXPECT_EQ(got->bytes(), k);
            }
        }
        (want ? passed : refused)++;
    }
    EXPECT_GT(passed, 200);
    EXPECT_GT(refused, 200);
}

TEST(PublicKeyMemo, HoldsNoMoreThanItsBound) {
    std::vector<Key32> keys;
    for (std::size_t i = 0; i < limits::public_key_memo_entries + 20; ++i) {
        keys.push_back(signing_key_generate().public_key().bytes());
        ASSERT_TRUE(public_key_from_bytes(keys.back()).has_value());
        EXPECT_LE(public_key_memo_held(), limits::public_key_memo_entries);
    }
    EXPECT_EQ(public_key_memo_held(), limits::public_key_memo_entries);
    // The first ones gave way; they pass the check again all the same.
    for (const auto& k : keys)
        EXPECT_TRUE(public_key_from_bytes(k).has_value());
}

}  // namespace
