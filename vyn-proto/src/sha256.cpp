/*
 * Computes SHA-256 through libsodium, either in one call or step by step through an object that
 * keeps the library's state in its own byte array. Both routes call ensure_sodium before the first
 * hash call, and the text overloads forward to the byte-span ones.
 */
#include "vyn/proto/sha256.hpp"

#include <sodium.h>

#include <new>

#include "vyn/proto/hex.hpp"
#include "sodium_ready.hpp"

namespace vyn::proto {

namespace {

using detail::ensure_sodium;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    Sha256Digest out{};
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(bytes_of(bytes));
}

// Stops the build if libsodium's state would outgrow the 104-byte array or need stricter alignment
// than 8.
static_assert(sizeof(crypto_hash_sha256_state) <= 104 && alignof(crypto_hash_sha256_state) <= 8);

namespace {

crypto_hash_sha256_state* state_in(std::array<unsigned char, 104>& storage) {
    // The state was created by placement new inside a char array, so std::launder is needed to get
    // a valid pointer to it.
    return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(storage.data()));
}

}  // namespace

Sha256::Sha256() {
    ensure_sodium();
    crypto_hash_sha256_init(new (state_.data()) crypto_hash_sha256_state);
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(state_in(state_), bytes.data(), bytes.size());
    return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
    return update(bytes_of(bytes));
}

// Finalising uses up the state and nothing here starts it again, so call this once, after the last
// update.
Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    crypto_hash_sha256_final(state_in(state_), out.data());
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return hex_encode(sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
    return hex_encode(sha256(bytes));
}

}  // namespace vyn::proto
