#pragma once
// SPAKE2 (the shape of RFC 9382) over the prime-order subgroup of
// edwards25519, on libsodium's group operations: the balanced password
// exchange under the pairing ceremony. The pairing code is the password.
//
//   w = reduce(SHA-512(password label ‖ password))        w = 0 fails
//   side A: x = reduce(64 random bytes), T = x·B + w·M    (x = 0: 64 more)
//   side B: y = reduce(64 random bytes), S = y·B + w·N
//   K = x·(S − w·N) = y·(T − w·M)                         identity fails
//   key = SHA-256(le64|idA| ‖ idA ‖ le64|idB| ‖ idB ‖ le64 32 ‖ T ‖ le64 32 ‖ S
//                 ‖ le64 32 ‖ K ‖ le64 32 ‖ w)
//
// A peer's message is taken only when it is 32 bytes encoding a canonical
// point of the prime-order subgroup other than a small-order one; both
// messages are thus in that subgroup and no cofactor multiplication is needed.
// Scalars, K and the key are SecretBytes, wiped when they go away; no error
// text carries any of them.
//
// The ceremony's identities, key confirmation and dual initiator are in
// ceremony_spake.hpp; this unit knows nothing of them.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/pairing/secret.hpp"

namespace vyn::net {

// Fixed for good: every build must derive the same w from the same code.
inline constexpr std::string_view SPAKE2_PASSWORD_LABEL = "vyn-core/pair/spake2-pw";

inline constexpr std::size_t SPAKE2_ELEMENT_LEN = 32;
// A group element as sent: the 32-byte compressed encoding.
using Spake2Message = std::array<std::uint8_t, SPAKE2_ELEMENT_LEN>;
using Spake2Scalar = SecretBytes<32>;
using Spake2Key = SecretBytes<32>;

// RFC 9382's M and N for edwards25519.
extern const Spake2Message SPAKE2_M;
extern const Spake2Message SPAKE2_N;

// The failure of the exchange or of its key confirmation.
struct SpakeError {
    enum class Kind { Handshake, ConfirmFailed } kind = Kind::Handshake;
    std::string detail;  // Handshake only; never a secret
    // "SPAKE2 handshake failed: invalid peer message", "key confirmation failed — pairing aborted"
    std::string text() const;
    bool operator==(const SpakeError&) const = default;

    static SpakeError handshake(std::string detail) { return {Kind::Handshake, std::move(detail)}; }
    static SpakeError confirm_failed() { return {Kind::ConfirmFailed, {}}; }
};

// Fills the span with random bytes: the system source, a ScalarStream, or a
// fixed source in tests.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;
// The operating system's cryptographic random source.
RandomFill system_random_fill();

enum class Spake2Side { A, B };

// The password scalar; a handshake failure when it reduces to 0.
std::expected<Spake2Scalar, SpakeError> spake2_password_scalar(std::string_view password);
// A 64-byte string reduced modulo the group order.
Spake2Scalar spake2_scalar_reduce(std::span<const std::uint8_t, 64> wide);
// 64 bytes at a time from `random`, reduced, until the scalar is not 0.
Spake2Scalar spake2_draw_scalar(const RandomFill& random);

// The side's message: scalar·B + w·M (side A) or + w·N (side B).
std::expected<Spake2Message, SpakeError> spake2_message(Spake2Side side, const Spake2Scalar& scalar,
                                                        const Spake2Scalar& w);
// Whether bytes are a message the exchange takes from a peer.
bool spake2_message_valid(std::span<const std::uint8_t> message);
// K from the side's scalar and the peer's message (checked first).
std::expected<SecretBytes<32>, SpakeError> spake2_shared_point(Spake2Side side, const Spake2Scalar& scalar,
                                                               const Spake2Scalar& w,
                                                               std::span<const std::uint8_t> peer_message);
// SHA-256 of the transcript.
Spake2Key spake2_transcript_key(std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b,
                                const Spake2Message& msg_a, const Spake2Message& msg_b,
                                const SecretBytes<32>& k, const Spake2Scalar& w);

// One side of one exchange, from its start to its key.
class Spake2State {
  public:
    // Draws the side's scalar from `random` and computes its message.
    static std::expected<Spake2State, SpakeError> start(Spake2Side side, std::string_view password,
                                                        std::vector<std::uint8_t> id_a,
                                                        std::vector<std::uint8_t> id_b,
                                                        const RandomFill& random);

    Spake2Side side() const { return side_; }
    const Spake2Message& message() const { return message_; }
    // The shared key, or a handshake failure for a peer message the exchange
    // does not take (or one that makes K the identity).
    std::expected<Spake2Key, SpakeError> finish(std::span<const std::uint8_t> peer_message) const;

  private:
    Spake2State() = default;
    Spake2Side side_ = Spake2Side::A;
    Spake2Scalar w_;
    Spake2Scalar scalar_;
    Spake2Message message_{};
    std::vector<std::uint8_t> id_a_, id_b_;
};

}  // namespace vyn::net
