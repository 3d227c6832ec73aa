#include "vyn/proto/sha256.hpp"

#include <sodium.h>

#include "vyn/proto/identity.hpp"

namespace vyn::proto {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    static const bool ready = sodium_init() >= 0;  // thread-safe and idempotent
    (void)ready;
    Sha256Digest out{};
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
    return out;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return hex_encode(sha256(bytes));
}

std::string sha256_hex(std::string_view bytes) {
    return hex_encode(sha256(bytes));
}

}  // namespace vyn::proto
