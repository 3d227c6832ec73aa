/*
 * Seals a route and a secret into a text code that the holder of any one of several seeds can
 * open. Each seed gets its own block: an 8-byte tag followed by 14 encrypted bytes, 4 of route and
 * 10 of secret. The tag is computed over the plaintext and also supplies the cipher's nonce, so
 * opening decrypts first and checks the tag afterwards. Sealing joins the blocks behind a prefix
 * in base32; knock_code_parse undoes that, and knock_code_open looks for the block that fits a
 * seed.
 */
#include "vyn/net/codeseal/knock_code.hpp"

#include <sodium.h>

#include <algorithm>

#include "vyn/net/pairing/crypto.hpp"
#include "vyn/proto/base32.hpp"

namespace vyn::net {

namespace {

// Derived keys and opened plaintext are wiped when they go out of scope:
// nothing of a failed opening is kept.
template <typename T>
struct Wiped {
    // The wipe covers size() bytes, so T must be a container of single-byte elements.
    T value{};
    ~Wiped() { sodium_memzero(value.data(), value.size()); }
};

struct KnockKeys {
    Wiped<proto::Key32> cipher, mac;
};

// The label is all that differs between the two derivations, and it keeps the cipher key and the
// tag key apart.
void derive_keys(std::span<const std::uint8_t> seed, KnockKeys& keys) {
    keys.cipher.value = knock_code_key(seed, KNOCK_CIPHER_LABEL);
    keys.mac.value = knock_code_key(seed, KNOCK_MAC_LABEL);
}

KnockBlock seal_with(const KnockKeys& keys, const KnockRoute& route, const KnockSecret& secret) {
    KnockBlock block{};
    const auto payload = std::span(block).subspan(8);
    std::copy(route.begin(), route.end(), payload.begin());
    std::copy(secret.begin(), secret.end(), payload.begin() + 4);
    // The tag must be taken before the payload is encrypted in place, as open_with recomputes it
    // over the plaintext. Nothing random enters, so the same seed, route and secret always give
    // the same block.
    const KnockTag tag = knock_code_tag(keys.mac.value, payload);
    std::copy(tag.begin(), tag.end(), block.begin());
    chacha20_xor(keys.cipher.value, knock_code_nonce(tag), 0, payload);
    return block;
}

std::optional<KnockCodePayload> open_with(const KnockKeys& keys, const KnockBlock& block) {
    KnockTag stored{};
    std::copy_n(block.begin(), 8, stored.begin());
    Wiped<std::array<std::uint8_t, 14>> plain;
    std::copy(block.begin() + 8, block.end(), plain.value.begin());
    chacha20_xor(keys.cipher.value, knock_code_nonce(stored), 0, plain.value);
    const KnockTag computed = knock_code_tag(keys.mac.value, plain.value);
    // With a wrong seed or an altered block the decrypted bytes are noise; they are dropped here,
    // before any reach the payload.
    if (!ct_equal(computed, stored)) return std::nullopt;
    KnockCodePayload payload;
    std::copy_n(plain.value.begin(), 4, payload.route.begin());
    std::copy_n(plain.value.begin() + 4, 10, payload.secret.begin());
    return payload;
}

}  // namespace

proto::Key32 knock_code_key(std::span<const std::uint8_t> seed, std::string_view label) {
    proto::Key32 key{};
    hkdf_sha256(seed, {}, text_bytes(label), key);
    return key;
}

KnockTag knock_code_tag(const proto::Key32& key, std::span<const std::uint8_t> bytes) {
    const Sha256Digest mac = hmac_sha256(key, bytes);
    KnockTag tag{};
    // Keeps the first 8 of the digest's 32 bytes.
    std::copy_n(mac.begin(), tag.size(), tag.begin());
    return tag;
}

// The tag fills the first 8 bytes and the last 4 stay zero.
std::array<std::uint8_t, 12> knock_code_nonce(const KnockTag& tag) {
    std::array<std::uint8_t, 12> nonce{};
    std::copy(tag.begin(), tag.end(), nonce.begin());
    return nonce;
}

KnockBlock knock_code_seal_block(std::span<const std::uint8_t> seed, const KnockRoute& route,
                                 const KnockSecret& secret) {
    KnockKeys keys;
    derive_keys(seed, keys);
    return seal_with(keys, route, secret);
}

// Blocks follow the order of the seeds. With no seeds only the prefix is left, which
// knock_code_parse refuses.
std::string knock_code_seal(std::span<const proto::Bytes> seeds, const KnockRoute& route,
                            const KnockSecret& secret) {
    proto::Bytes blocks;
    blocks.reserve(KNOCK_BLOCK_LEN * seeds.size());
    for (const auto& seed : seeds) {
        const KnockBlock block = knock_code_seal_block(seed, route, secret);
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    return std::string(KNOCK_CODE_PREFIX) + proto::base32_encode(blocks);
}

bool is_sealed_knock_code(std::string_view text) {
    return text.starts_with(KNOCK_CODE_PREFIX);
}

std::optional<std::vector<KnockBlock>> knock_code_parse(std::string_view text) {
    if (!is_sealed_knock_code(text)) return std::nullopt;
    std::string body(text.substr(KNOCK_CODE_PREFIX.size()));
    for (char& c : body) {
        // Lower-case letters are accepted in the body, but the prefix has to match exactly.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto bytes = proto::base32_decode(body);
    // Only whole blocks pass: 44 bytes make two, the second read from offset 22, while 43 bytes
    // are refused.
    if (!bytes || bytes->empty() || bytes->size() % KNOCK_BLOCK_LEN != 0) return std::nullopt;
    std::vector<KnockBlock> blocks(bytes->size() / KNOCK_BLOCK_LEN);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(i * KNOCK_BLOCK_LEN), KNOCK_BLOCK_LEN,
                    blocks[i].begin());
    }
    return blocks;
}

std::optional<KnockCodePayload> knock_code_open_block(std::span<const std::uint8_t> seed,
                                                      const KnockBlock& block) {
    KnockKeys keys;
    derive_keys(seed, keys);
    return open_with(keys, block);
}

// No block says which seed it belongs to, so each is tried in turn and the first whose tag matches
// wins. None comes back when no block fits or the list is empty.
std::optional<KnockCodePayload> knock_code_open(std::span<const KnockBlock> blocks,
                                                std::span<const std::uint8_t> seed) {
    // The keys depend on the seed alone, so one derivation serves every block.
    KnockKeys keys;
    derive_keys(seed, keys);
    for (const KnockBlock& block : blocks) {
        if (auto payload = open_with(keys, block)) return payload;
    }
    return std::nullopt;
}

}  // namespace vyn::net
