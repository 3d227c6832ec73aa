#include "vyn/net/pairing/crypto.hpp"

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <sodium.h>

#include <stdexcept>
#include <string>

namespace vyn::net {

namespace {

// The library failing on a fixed, valid algorithm means the process is out
// of memory or broken; no caller can do anything sensible with that.
[[noreturn]] void library_failure(const char* what) {
    throw std::runtime_error(std::string("cryptographic library failure: ") + what);
}

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) library_failure("sodium_init");
}

// An empty span may carry a null pointer; nettle copies from the pointer it is
// given even for zero bytes, so the empty input gets a valid address.
const std::uint8_t* bytes_of(std::span<const std::uint8_t> s) {
    static const std::uint8_t empty = 0;
    return s.empty() ? &empty : s.data();
}

// HKDF drives the MAC through nettle's generic function types; these match
// them exactly instead of casting the typed functions.
void hmac_sha256_update_any(void* ctx, std::size_t length, const std::uint8_t* data) {
    ::nettle_hmac_sha256_update(static_cast<hmac_sha256_ctx*>(ctx), length, data);
}

void hmac_sha256_digest_any(void* ctx, std::size_t length, std::uint8_t* digest) {
    ::nettle_hmac_sha256_digest(static_cast<hmac_sha256_ctx*>(ctx), length, digest);
}

}  // namespace

Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    hmac_sha1_ctx ctx;
    ::nettle_hmac_sha1_set_key(&ctx, key.size(), bytes_of(key));
    ::nettle_hmac_sha1_update(&ctx, message.size(), bytes_of(message));
    Sha1Digest out{};
    ::nettle_hmac_sha1_digest(&ctx, out.size(), out.data());
    sodium_memzero(&ctx, sizeof ctx);
    return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    hmac_sha256_ctx ctx;
    ::nettle_hmac_sha256_set_key(&ctx, key.size(), bytes_of(key));
    ::nettle_hmac_sha256_update(&ctx, message.size(), bytes_of(message));
    Sha256Digest out{};
    ::nettle_hmac_sha256_digest(&ctx, out.size(), out.data());
    sodium_memzero(&ctx, sizeof ctx);
    return out;
}

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    constexpr std::size_t hash_len = SHA256_DIGEST_SIZE;
    if (out.size() > 255 * hash_len) throw std::invalid_argument("HKDF-SHA-256 output longer than 8160 bytes");
    if (out.empty()) return;
    // No salt stands for HashLen zero bytes (RFC 5869 section 2.2); HMAC pads
    // an empty key with the same zeros, so the empty key is that salt.
    hmac_sha256_ctx ctx;
    ::nettle_hmac_sha256_set_key(&ctx, salt.size(), bytes_of(salt));
    std::uint8_t prk[hash_len];
    ::nettle_hkdf_extract(&ctx, hmac_sha256_update_any, hmac_sha256_digest_any, hash_len, ikm.size(),
                          bytes_of(ikm), prk);
    ::nettle_hmac_sha256_set_key(&ctx, hash_len, prk);
    ::nettle_hkdf_expand(&ctx, hmac_sha256_update_any, hmac_sha256_digest_any, hash_len, info.size(),
                         bytes_of(info), out.size(), out.data());
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(&ctx, sizeof ctx);
}

void chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                  std::uint32_t counter, std::span<std::uint8_t> data) {
    ensure_sodium();
    if (data.empty()) return;
    if (crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), nonce.data(), counter,
                                           key.data()) != 0)
        library_failure("crypto_stream_chacha20_ietf_xor_ic");
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    ensure_sodium();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_equal(std::string_view a, std::string_view b) {
    return ct_equal(text_bytes(a), text_bytes(b));
}

void system_random(std::span<std::uint8_t> out) {
    ensure_sodium();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace vyn::net
