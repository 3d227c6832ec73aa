#pragma once
// The building blocks of the mesh seed-possession proof: two nodes that share
// a subnet show each other that they hold its seed without sending it. A
// subnet's seed at an epoch gives a mesh key; each side's tag is an HMAC under
// that key over everything the proof is bound to (subnet, epoch, both node
// keys, both nonces and the prover's role), so a tag proves one side of one
// connection only. Also the messages of the exchange and their exact bytes.
// Pure functions; the exchange (seed_proof.hpp) drives them.
//
// Message bytes: one kind byte, then
//   0, 1  exactly 32 bytes (part of the set; the exchange sends neither)
//   2     Offer: nonce (32), count (u32), count × (length u32, UTF-8 name)
//   3     Proofs: count (u32, at most 2), count × (epoch u64, tag 32)
// Integers big-endian; no padding, nothing after the last field.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyn/net/pairing/secret.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net {

// Fixed for good: a change breaks the proof with every other build.
inline constexpr std::string_view MESH_KEY_LABEL = "vyn-core/mesh-key/0";
inline constexpr std::string_view SEED_PROOF_LABEL = "vyn-core/seed-proof/mac/v0";
static_assert(MESH_KEY_LABEL.size() == 19);
static_assert(SEED_PROOF_LABEL.size() == 26);

inline constexpr std::size_t SUBNET_SEED_LEN = 20;
inline constexpr std::size_t PROOF_NONCE_LEN = 32;
inline constexpr std::size_t PROOF_TAG_LEN = 32;
// A proofs message carries the current epoch's entry and, around a rotation,
// the previous one's.
inline constexpr std::size_t PROOF_ENTRIES_MAX = 2;

using SeedSecret = SecretBytes<SUBNET_SEED_LEN>;
using MeshKey = SecretBytes<32>;
using ProofNonce = std::array<std::uint8_t, PROOF_NONCE_LEN>;
using ProofTag = std::array<std::uint8_t, PROOF_TAG_LEN>;

// The side that opened the connection, or the side that accepted it.
enum class ProofRole { Dialer, Acceptor };
// "dialer" (6 bytes) or "acceptor" (8 bytes).
std::string_view role_word(ProofRole role);
ProofRole peer_role(ProofRole role);

// What one tag is bound to. Keys and nonces are placed by role, the dialer's
// first, whichever side builds the context, so both sides build the same one.
struct ProofContext {
    std::string subnet;
    std::uint64_t epoch = 0;
    proto::NodePublicKey dialer_key;
    proto::NodePublicKey acceptor_key;
    ProofNonce dialer_nonce{};
    ProofNonce acceptor_nonce{};
    bool operator==(const ProofContext&) const = default;
};

// HKDF-SHA-256, no salt, the seed as input key material, info = label ‖
// BE32 len(subnet) ‖ subnet ‖ BE64 epoch; 32 bytes.
MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch);

// HMAC-SHA-256 under the mesh key of label ‖ role word ‖ BE32 len(subnet) ‖
// subnet ‖ BE64 epoch ‖ dialer key ‖ acceptor key ‖ dialer nonce ‖ acceptor nonce.
ProofTag proof_tag(const ProofContext& ctx, const MeshKey& key, ProofRole role);
// Recomputes the tag of `role` and compares in constant time; a tag of any
// other length than 32 is false without a comparison.
bool proof_verify(const ProofContext& ctx, const MeshKey& key, ProofRole role,
                  std::span<const std::uint8_t> tag);

struct ProofEntry {
    std::uint64_t epoch = 0;
    ProofTag tag{};
    bool operator==(const ProofEntry&) const = default;
};

struct ProofValue0 {
    std::array<std::uint8_t, 32> value{};
    bool operator==(const ProofValue0&) const = default;
};
struct ProofValue1 {
    std::array<std::uint8_t, 32> value{};
    bool operator==(const ProofValue1&) const = default;
};
struct Offer {
    ProofNonce nonce{};
    std::vector<std::string> subnets;
    bool operator==(const Offer&) const = default;
};
struct Proofs {
    std::vector<ProofEntry> entries;  // at most PROOF_ENTRIES_MAX when read
    bool operator==(const Proofs&) const = default;
};

// The index of each alternative is its kind byte.
using ProofMessage = std::variant<ProofValue0, ProofValue1, Offer, Proofs>;

proto::Bytes proof_message_encode(const ProofMessage& message);
// Nothing for every malformed input: empty, an unknown kind, a wrong length,
// a name that is not UTF-8, a count past the bytes (an offer reserves room for
// at most limits::proof_offer_reserve names however many it announces), more
// than two proofs, or bytes left over.
std::optional<ProofMessage> proof_message_decode(std::span<const std::uint8_t> bytes);

}  // namespace vyn::net
