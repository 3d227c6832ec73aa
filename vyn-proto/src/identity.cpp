#include "vyn/proto/identity.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/limits.hpp"
#include "sodium_ready.hpp"

namespace vyn::proto {

namespace {

using detail::ensure_sodium;

Key32 derive_public(const Key32& seed) {
    ensure_sodium();
    Key32 pk;
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    sodium_memzero(sk.data(), sk.size());
    return pk;
}

// The point check multiplies by the group order, some tens of microseconds,
// and a node meets the same few keys again and again (a dial names its peer,
// every roster and registry record its nodes). Only keys that passed are
// kept: the check is a pure function of the bytes, so a remembered pass is
// the check's own answer. The oldest gives way once the memo is full.
class ValidKeyMemo {
  public:
    bool holds(const Key32& key) {
        std::lock_guard lock(mu_);
        return holds_locked(key);
    }
    // Two threads that missed the same key keep it once.
    void keep(const Key32& key) {
        std::lock_guard lock(mu_);
        if (holds_locked(key)) return;
        keys_[next_] = key;
        next_ = (next_ + 1) % keys_.size();
        held_ = std::min(held_ + 1, keys_.size());
    }
    std::size_t held() {
        std::lock_guard lock(mu_);
        return held_;
    }

  private:
    bool holds_locked(const Key32& key) const {
        const auto end = keys_.begin() + static_cast<std::ptrdiff_t>(held_);
        return std::ranges::find(keys_.begin(), end, key) != end;
    }
    std::mutex mu_;
    std::array<Key32, limits::public_key_memo_entries> keys_{};
    std::size_t next_ = 0;
    std::size_t held_ = 0;
};

ValidKeyMemo& valid_key_memo() {
    static ValidKeyMemo memo;
    return memo;
}

}  // namespace

std::string IdentityError::text() const {
    switch (kind) {
        case Kind::BadHex:
            return "invalid hex";
        case Kind::BadLength:
            return fmt::format("bad length: expected {} bytes, got {}", expected, got);
        case Kind::BadPublicKey:
            return "invalid ed25519 public key";
    }
    return {};
}

std::expected<NodePublicKey, IdentityError> public_key_from_bytes(std::span<const std::uint8_t, 32> bytes) {
    Key32 k;
    std::ranges::copy(bytes, k.begin());
    auto& memo = valid_key_memo();
    if (memo.holds(k)) return NodePublicKey(k);
    ensure_sodium();
    // libsodium's point check also refuses non-canonical encodings and points
    // of small order: neither can come from a real key, and both would make a
    // signature check meaningless.
    if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
        return std::unexpected(IdentityError{IdentityError::Kind::BadPublicKey});
    }
    memo.keep(k);
    return NodePublicKey(k);
}

std::size_t public_key_memo_held() {
    return valid_key_memo().held();
}

std::expected<NodePublicKey, IdentityError> public_key_from_hex(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes) return std::unexpected(IdentityError{IdentityError::Kind::BadHex});
    if (bytes->size() != 32) {
        return std::unexpected(IdentityError{IdentityError::Kind::BadLength, 32, bytes->size()});
    }
    return public_key_from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

std::string public_key_hex(const NodePublicKey& key) {
    return hex_encode(key.bytes());
}
Key32 public_key_bytes(const NodePublicKey& key) {
    return key.bytes();
}

NodeSigningKey::NodeSigningKey(std::span<const std::uint8_t, 32> seed) : seed_{}, public_(Key32{}) {
    std::ranges::copy(seed, seed_.begin());
    public_ = NodePublicKey(derive_public(seed_));
}

NodeSigningKey::NodeSigningKey(const NodeSigningKey&) = default;
NodeSigningKey& NodeSigningKey::operator=(const NodeSigningKey&) = default;
NodeSigningKey::~NodeSigningKey() {
    sodium_memzero(seed_.data(), seed_.size());
}

Signature NodeSigningKey::sign(std::span<const std::uint8_t> message) const {
    ensure_sodium();
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
    Key32 pk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    sodium_memzero(sk.data(), sk.size());
    return sig;
}

NodeSigningKey signing_key_generate() {
    ensure_sodium();
    Key32 seed;
    randombytes_buf(seed.data(), seed.size());
    NodeSigningKey key(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

NodeSigningKey signing_key_from_bytes(std::span<const std::uint8_t, 32> bytes) {
    return NodeSigningKey(bytes);
}
Key32 signing_key_to_bytes(const NodeSigningKey& key) {
    return key.seed();
}
NodePublicKey signing_key_public(const NodeSigningKey& key) {
    return key.public_key();
}

bool public_key_verify(const NodePublicKey& key, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t, 64> signature) {
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.bytes().data()) == 0;
}

}  // namespace vyn::proto
