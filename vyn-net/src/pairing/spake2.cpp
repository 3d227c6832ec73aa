/*
 * Carries out the SPAKE2 exchange on the Ed25519 group, so that two sides with the same password
 * and identities arrive at the same 32-byte key. Spake2State::start turns the password into the
 * scalar w, draws a random scalar and prepares the blinded message to send. Spake2State::finish
 * checks the peer's message, takes its blinding off and hashes the whole exchange into the key. A
 * wrong password does not show up as an error here: the two keys simply differ, which a later key
 * confirmation has to reveal.
 */
#include "vyn/net/pairing/spake2.hpp"

#include <sodium.h>

#include <algorithm>

#include "vyn/net/pairing/crypto.hpp"
#include "vyn/proto/sha256.hpp"

namespace vyn::net {

namespace {

// Works for 0 to 9 and lowercase a to f only; other characters are not detected and give a
// meaningless value.
constexpr std::uint8_t spake2_hex_nibble(char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Needs two hex digits for each byte of the result. The pair "d0" becomes 13 << 4 | 0, which is
// 208.
constexpr Spake2Message spake2_point_from_hex(std::string_view hex) {
    Spake2Message out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<std::uint8_t>(spake2_hex_nibble(hex[2 * i]) << 4 | spake2_hex_nibble(hex[2 * i + 1]));
    return out;
}

// Texts of the handshake failures: they name what went wrong, never a value.
constexpr std::string_view spake2_invalid_peer_message = "invalid peer message";
constexpr std::string_view spake2_zero_password_scalar = "password scalar is zero";
constexpr std::string_view spake2_identity_shared_point = "shared point is the identity";
constexpr std::string_view spake2_group_operation_failed = "group operation failed";

// Low byte first, unlike the big-endian integers of the pairing frames: a length of 32 goes in as
// 20 and seven zero bytes.
void transcript_put_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8)
        out.push_back(static_cast<std::uint8_t>(v));
}

// The length keeps neighbouring fields apart: "ab" with "c" and "a" with "bc" would otherwise give
// the same transcript.
void transcript_put_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    transcript_put_le64(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// w·M for side A, w·N for side B: the blinding term of the side's own message.
const Spake2Message& spake2_own_blind(Spake2Side side) {
    return side == Spake2Side::A ? SPAKE2_M : SPAKE2_N;
}
// The peer blinds with the other point, so this is the one to subtract from its message.
const Spake2Message& spake2_peer_blind(Spake2Side side) {
    return side == Spake2Side::A ? SPAKE2_N : SPAKE2_M;
}

}  // namespace

// Both peers must hold the same two points. With a different one on one side, the blinding no
// longer cancels and the keys do not match.
const Spake2Message SPAKE2_M =
    spake2_point_from_hex("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf");
const Spake2Message SPAKE2_N =
    spake2_point_from_hex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");

std::string SpakeError::text() const {
    if (kind == Kind::ConfirmFailed) return "key confirmation failed — pairing aborted";
    return "SPAKE2 handshake failed: " + detail;
}

RandomFill system_random_fill() {
    return [](std::span<std::uint8_t> out) { system_random(out); };
}

// Hashes the label and the password to 64 bytes and reduces them modulo the group order. Starting
// from 512 bits keeps the bias of that reduction negligible.
std::expected<Spake2Scalar, SpakeError> spake2_password_scalar(std::string_view password) {
    crypto_hash_sha512_state state;
    SecretBytes<64> digest;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, text_bytes(SPAKE2_PASSWORD_LABEL).data(), SPAKE2_PASSWORD_LABEL.size());
    crypto_hash_sha512_update(&state, text_bytes(password).data(), password.size());
    crypto_hash_sha512_final(&state, digest.expose_mut().data());
    // The hash state has absorbed the password, so it is wiped as soon as the digest is out.
    secret_wipe(&state, sizeof state);
    Spake2Scalar w = spake2_scalar_reduce(digest.expose());
    // A zero w would make the blinding term the identity and leave the message without any
    // blinding.
    if (sodium_is_zero(w.expose().data(), w.expose().size()) != 0)
        return std::unexpected(SpakeError::handshake(std::string(spake2_zero_password_scalar)));
    return w;
}

Spake2Scalar spake2_scalar_reduce(std::span<const std::uint8_t, 64> wide) {
    Spake2Scalar out;
    crypto_core_ed25519_scalar_reduce(out.expose_mut().data(), wide.data());
    return out;
}

// Draws 64 bytes at a time and repeats on a zero result. With a zero scalar the message would
// consist of the blinding term alone.
Spake2Scalar spake2_draw_scalar(const RandomFill& random) {
    SecretBytes<64> wide;
    for (;;) {
        random(wide.expose_mut());
        Spake2Scalar s = spake2_scalar_reduce(wide.expose());
        if (sodium_is_zero(s.expose().data(), s.expose().size()) == 0) return s;
    }
}

std::expected<Spake2Message, SpakeError> spake2_message(Spake2Side side, const Spake2Scalar& scalar,
                                                        const Spake2Scalar& w) {
    // Neither term alone may leave here: x·B would give w·M away, and from it
    // an offline search of the code.
    SecretBytes<32> base_term, blind_term;
    Spake2Message out{};
    // Computes scalar·B + w·M for side A and scalar·B + w·N for side B. The noclamp calls take the
    // scalars as they are; clamping would alter bits of values already reduced.
    if (crypto_scalarmult_ed25519_base_noclamp(base_term.expose_mut().data(), scalar.expose().data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(blind_term.expose_mut().data(), w.expose().data(),
                                          spake2_own_blind(side).data()) != 0 ||
        crypto_core_ed25519_add(out.data(), base_term.expose().data(), blind_term.expose().data()) != 0)
        return std::unexpected(SpakeError::handshake(std::string(spake2_group_operation_failed)));
    return out;
}

// The length is tested first because the point check reads a full 32 bytes from the pointer.
bool spake2_message_valid(std::span<const std::uint8_t> message) {
    // Canonical, on the curve, in the prime-order subgroup, not of small order.
    return message.size() == SPAKE2_ELEMENT_LEN && crypto_core_ed25519_is_valid_point(message.data()) == 1;
}

std::expected<SecretBytes<32>, SpakeError> spake2_shared_point(Spake2Side side, const Spake2Scalar& scalar,
                                                               const Spake2Scalar& w,
                                                               std::span<const std::uint8_t> peer_message) {
    // This must come before the arithmetic, and finish() also relies on it for the length of the
    // message.
    if (!spake2_message_valid(peer_message))
        return std::unexpected(SpakeError::handshake(std::string(spake2_invalid_peer_message)));
    SecretBytes<32> blind_term, unblinded, k;
    // For side A, with y as the peer's scalar, the peer sent y·B + w·N, and subtracting w·N leaves
    // y·B. Multiplying by its own scalar x gives x·y·B, the same point side B reaches from the
    // other direction. A different w leaves a remainder, and the points diverge.
    if (crypto_scalarmult_ed25519_noclamp(blind_term.expose_mut().data(), w.expose().data(),
                                          spake2_peer_blind(side).data()) != 0 ||
        crypto_core_ed25519_sub(unblinded.expose_mut().data(), peer_message.data(),
                                blind_term.expose().data()) != 0)
        return std::unexpected(SpakeError::handshake(std::string(spake2_group_operation_failed)));
    // Fails when the unblinded point is the identity (the peer sent w·N or
    // w·M itself) or the product is: K would then be known without the code.
    if (crypto_scalarmult_ed25519_noclamp(k.expose_mut().data(), scalar.expose().data(),
                                          unblinded.expose().data()) != 0)
        return std::unexpected(SpakeError::handshake(std::string(spake2_identity_shared_point)));
    return k;
}

// Both sides must pass identities and messages in the order A, B, whichever side they are, or they
// hash different transcripts.
Spake2Key spake2_transcript_key(std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b,
                                const Spake2Message& msg_a, const Spake2Message& msg_b,
                                const SecretBytes<32>& k, const Spake2Scalar& w) {
    std::vector<std::uint8_t> transcript;
    // The exact final size: six eight-byte lengths, four 32-byte items and the two identities, so
    // 176 bytes plus the identities. A vector that had to grow would leave copies of k and w in
    // freed memory, beyond the reach of the wipe below.
    transcript.reserve(id_a.size() + id_b.size() + 6 * 8 + 4 * 32);
    transcript_put_prefixed(transcript, id_a);
    transcript_put_prefixed(transcript, id_b);
    transcript_put_prefixed(transcript, msg_a);
    transcript_put_prefixed(transcript, msg_b);
    transcript_put_prefixed(transcript, k.expose());
    transcript_put_prefixed(transcript, w.expose());
    proto::Sha256Digest digest = proto::sha256(std::span<const std::uint8_t>(transcript));
    Spake2Key key{std::span<const std::uint8_t, 32>(digest)};
    // The transcript contains the shared point and the password scalar in the clear.
    secret_wipe(transcript.data(), transcript.size());
    // The digest is the key itself.
    secret_wipe(digest.data(), digest.size());
    return key;
}

// The identities are given by role, A then B, and not as own and peer. No state is returned if the
// password scalar or the message fails.
std::expected<Spake2State, SpakeError> Spake2State::start(Spake2Side side, std::string_view password,
                                                          std::vector<std::uint8_t> id_a,
                                                          std::vector<std::uint8_t> id_b,
                                                          const RandomFill& random) {
    auto w = spake2_password_scalar(password);
    if (!w) return std::unexpected(w.error());
    Spake2State state;
    state.side_ = side;
    state.w_ = std::move(*w);
    state.scalar_ = spake2_draw_scalar(random);
    auto message = spake2_message(side, state.scalar_, state.w_);
    if (!message) return std::unexpected(message.error());
    state.message_ = *message;
    state.id_a_ = std::move(id_a);
    state.id_b_ = std::move(id_b);
    return state;
}

// Changes nothing in the state; the scalar, w and own message stay as start() left them.
std::expected<Spake2Key, SpakeError> Spake2State::finish(std::span<const std::uint8_t> peer_message) const {
    auto k = spake2_shared_point(side_, scalar_, w_, peer_message);
    if (!k) return std::unexpected(k.error());
    Spake2Message peer{};
    // The copy fits because spake2_shared_point has already refused any message that is not
    // exactly one element long.
    std::copy(peer_message.begin(), peer_message.end(), peer.begin());
    // Puts the two messages in role order: side A's own message is msg_a, while side B's own is
    // msg_b. Both sides thus hash the same sequence.
    const Spake2Message& msg_a = side_ == Spake2Side::A ? message_ : peer;
    const Spake2Message& msg_b = side_ == Spake2Side::A ? peer : message_;
    return spake2_transcript_key(id_a_, id_b_, msg_a, msg_b, *k, w_);
}

}  // namespace vyn::net
