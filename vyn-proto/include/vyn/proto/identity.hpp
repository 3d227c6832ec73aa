#pragma once
// Node identity: an Ed25519 key pair. The public half, written as 64
// lower-case hex characters, is the node id every other part of the system
// shows and compares; the private half signs what the node asserts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::proto {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct IdentityError {
    enum class Kind { BadHex, BadLength, BadPublicKey } kind = Kind::BadHex;
    std::size_t expected = 0, got = 0;  // BadLength only

    // "invalid hex", "bad length: expected 32 bytes, got 31", "invalid ed25519 public key"
    std::string text() const;
    bool operator==(const IdentityError&) const = default;
};

// An Ed25519 public key; made only from bytes that encode a valid point.
class NodePublicKey {
  public:
    const Key32& bytes() const { return bytes_; }
    bool operator==(const NodePublicKey&) const = default;

  private:
    friend std::expected<NodePublicKey, IdentityError> public_key_from_bytes(
        std::span<const std::uint8_t, 32>);
    friend class NodeSigningKey;
    explicit NodePublicKey(const Key32& b) : bytes_(b) {}
    Key32 bytes_;
};

// An Ed25519 signing key: its 32 secret bytes (the seed), wiped when the key
// goes away. Nothing prints it; only the node key file stores its bytes.
class NodeSigningKey {
  public:
    explicit NodeSigningKey(std::span<const std::uint8_t, 32> seed);
    NodeSigningKey(const NodeSigningKey&);
    NodeSigningKey& operator=(const NodeSigningKey&);
    ~NodeSigningKey();

    const Key32& seed() const { return seed_; }
    const NodePublicKey& public_key() const { return public_; }

    // The detached Ed25519 signature of a message.
    Signature sign(std::span<const std::uint8_t> message) const;

  private:
    Key32 seed_;
    NodePublicKey public_;
};

// Either case; an odd length or any non-hex byte is BadHex.
std::expected<NodePublicKey, IdentityError> public_key_from_hex(std::string_view text);
std::string public_key_hex(const NodePublicKey& key);  // the node id text: 64 lower-case hex characters
Key32 public_key_bytes(const NodePublicKey& key);
std::expected<NodePublicKey, IdentityError> public_key_from_bytes(std::span<const std::uint8_t, 32> bytes);
// How many keys that passed the point check are remembered (never more than
// limits::public_key_memo_entries): a remembered key skips the check.
std::size_t public_key_memo_held();

// A fresh key from the operating system's cryptographic random source.
NodeSigningKey signing_key_generate();
NodeSigningKey signing_key_from_bytes(std::span<const std::uint8_t, 32> bytes);
Key32 signing_key_to_bytes(const NodeSigningKey& key);
NodePublicKey signing_key_public(const NodeSigningKey& key);

// Whether `signature` is key's valid Ed25519 signature of `message`.
bool public_key_verify(const NodePublicKey& key, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t, 64> signature);

}  // namespace vyn::proto
