#pragma once
// The cryptographic routines the pairing ceremony, the seed proof and sealed
// knock codes share: HMAC-SHA1 (time codes), HMAC-SHA-256 and HKDF-SHA-256
// through nettle, and RFC 8439 ChaCha20, a constant-time comparison and the
// system random source through libsodium. The library calls stay in this one
// unit; plain SHA-256 is the program's one, in vyn-proto/sha256.hpp.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vyn/proto/sha256.hpp"

namespace vyn::net {

using Sha1Digest = std::array<std::uint8_t, 20>;
using proto::Sha256Digest;

Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF-SHA-256 of RFC 5869: extract with `salt` (empty means 32 zero bytes),
// then expand with `info` into every byte of `out` (at most 255 × 32 bytes).
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The ChaCha20 of RFC 8439 (256-bit key, 96-bit nonce, 32-bit block counter
// starting at `counter`), XORed over `data` in place: the same call encrypts
// and decrypts.
void chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                  std::uint32_t counter, std::span<std::uint8_t> data);

// Whether two byte strings are equal, in a time that depends only on their
// length: strings of different lengths are unequal at once (a length is no
// secret); otherwise every byte is compared.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ct_equal(std::string_view a, std::string_view b);

// Fills `out` from the operating system's cryptographic random source.
void system_random(std::span<std::uint8_t> out);

// The bytes of a text, for the routines above.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vyn::net
