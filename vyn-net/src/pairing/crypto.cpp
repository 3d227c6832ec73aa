#include "vyn/net/pairing/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>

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

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, N> out{};
    unsigned len = 0;
    // HMAC() takes a null key pointer for an empty key as an error; any valid
    // address with length 0 is the empty key.
    static const std::uint8_t empty = 0;
    if (::HMAC(md, key.empty() ? &empty : key.data(), static_cast<int>(key.size()), message.data(),
               message.size(), out.data(), &len) == nullptr ||
        len != N)
        library_failure("HMAC");
    return out;
}

}  // namespace

Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    return hmac<20>(EVP_sha1(), key, message);
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    return hmac<32>(EVP_sha256(), key, message);
}

Sha256Digest sha256(std::span<const std::uint8_t> message) {
    Sha256Digest out{};
    unsigned len = 0;
    if (::EVP_Digest(message.data(), message.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != 32)
        library_failure("EVP_Digest");
    return out;
}

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    if (out.size() > 255 * 32) throw std::invalid_argument("HKDF-SHA-256 output longer than 8160 bytes");
    if (out.empty()) return;
    using CtxPtr = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
    // Fetching walks the provider tables; once per process is enough.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    if (kdf == nullptr) library_failure("EVP_KDF_fetch");
    CtxPtr ctx(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
    if (!ctx) library_failure("EVP_KDF_CTX_new");

    // OpenSSL takes non-const pointers in its parameter table but only reads them.
    auto param = [](const char* key, std::span<const std::uint8_t> bytes) {
        return OSSL_PARAM_construct_octet_string(key, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    };
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = param(OSSL_KDF_PARAM_KEY, ikm);
    // No salt stands for HashLen zero bytes (RFC 5869 section 2.2); HMAC pads
    // an empty key with the same zeros, so leaving it out is that salt.
    if (!salt.empty()) params[n++] = param(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) params[n++] = param(OSSL_KDF_PARAM_INFO, info);
    params[n] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) library_failure("EVP_KDF_derive");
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
