/*
 * Runs both sides of a SPAKE2 exchange over the pairing code, followed by key confirmation. The
 * joiner prepares several states behind a single first message; the member answers it with its own
 * message and a tag; the joiner checks that tag and returns its own, which the member checks last.
 * Identities and tags are both built from the ceremony context, so sides that differ in subnet,
 * epoch, step or either node key do not confirm each other. A key counts as agreed only once the
 * other side's tag has been verified.
 */
#include "vyn/net/pairing/ceremony_spake.hpp"

#include <stdexcept>

#include "vyn/net/pairing/crypto.hpp"
#include "vyn/net/pairing/scalar_stream.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net {

namespace {

void ident_put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void ident_put_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void ident_put_raw(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    // Appended byte by byte: g++ 12 takes a range insert after a reserve for
    // a write past the end (-Wstringop-overflow), and these pieces are short.
    for (const std::uint8_t byte : bytes)
        out.push_back(byte);
}

// The length goes first so that neighbouring fields cannot trade bytes: "ab" then "c" and "a" then
// "bc" would be the same run of bytes without it. "ab" is written as 0, 0, 0, 2, 'a', 'b'.
void ident_put_lp(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    ident_put_be32(out, static_cast<std::uint32_t>(bytes.size()));
    ident_put_raw(out, bytes);
}

// Most significant byte first, the order ident_put_be64 writes: 258 gives six zero bytes, then 1
// and 2.
std::array<std::uint8_t, 8> ident_be64_bytes(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return out;
}

}  // namespace

// Both names are nine bytes long. The reserve sums below count on that, and confirm_tag writes the
// name without a length because of it.
std::string_view role_name(PairingRole role) {
    return role == PairingRole::Initiator ? "initiator" : "responder";
}

// Both peers must build these bytes identically, field order included, as they go into the SPAKE2
// run. The two roles' identities differ only in the role name; each carries both node keys.
std::vector<std::uint8_t> pairing_identity(const CeremonyContext& ctx, PairingRole role) {
    std::vector<std::uint8_t> out;
    // Six length prefixes of 4 bytes, the 9-byte role name, the subnet, two 8-byte integers and
    // two 32-byte keys; the label has no prefix.
    out.reserve(PAIRING_IDENTITY_LABEL.size() + 6 * 4 + 9 + ctx.subnet.size() + 2 * 8 + 2 * 32);
    ident_put_raw(out, text_bytes(PAIRING_IDENTITY_LABEL));
    ident_put_lp(out, text_bytes(role_name(role)));
    ident_put_lp(out, text_bytes(ctx.subnet));
    ident_put_lp(out, ident_be64_bytes(ctx.epoch));
    ident_put_lp(out, ident_be64_bytes(ctx.step));
    ident_put_lp(out, ctx.joiner_key.bytes());
    ident_put_lp(out, ctx.member_key.bytes());
    return out;
}

// `role` names the side that makes the tag, not the side that calls: a verifier passes its peer's
// role. As the role is part of the input, a tag sent back to its maker does not verify there.
ConfirmTag confirm_tag(const CeremonyContext& ctx, const Spake2Key& key, PairingRole role,
                       std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b) {
    std::vector<std::uint8_t> input;
    input.reserve(CONFIRM_TAG_LABEL.size() + 9 + 3 * 4 + msg_a.size() + msg_b.size() + ctx.subnet.size() +
                  16 + 64);
    ident_put_raw(input, text_bytes(CONFIRM_TAG_LABEL));
    ident_put_raw(input, text_bytes(role_name(role)));
    // Only the two messages and the subnet carry a length, the 3 * 4 in the reserve; the fields
    // around them have fixed widths.
    ident_put_lp(input, msg_a);
    ident_put_lp(input, msg_b);
    ident_put_lp(input, text_bytes(ctx.subnet));
    ident_put_be64(input, ctx.epoch);
    ident_put_be64(input, ctx.step);
    ident_put_raw(input, ctx.joiner_key.bytes());
    ident_put_raw(input, ctx.member_key.bytes());
    return hmac_sha256(key.expose(), input);
}

bool confirm_tag_verify(const CeremonyContext& ctx, const Spake2Key& key, PairingRole role,
                        std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b,
                        std::span<const std::uint8_t, TAG_LEN> tag) {
    // The expected tag is recomputed and compared with ct_equal, whose timing does not tell how
    // many leading bytes matched.
    return ct_equal(confirm_tag(ctx, key, role, msg_a, msg_b), tag);
}

// Prepares 2 + pairing_expired_answers states that share one msg_a. Finishing consumes a state, so
// each answer to that one message needs a state of its own. If any start fails, the whole call
// fails and no partial set is returned.
std::expected<DualInitiator, SpakeError> spake2_dual_initiator(const CeremonyContext& ctx,
                                                               std::string_view code,
                                                               const RandomFill& seed_source) {
    SecretBytes<32> seed;
    seed_source(seed.expose_mut());
    // Each state draws from its own stream begun on the same seed; that is what makes the scalars,
    // and so the messages, equal.
    ScalarStream first(seed.expose()), second(seed.expose());
    const std::vector<std::uint8_t> id_a = pairing_identity(ctx, PairingRole::Initiator);
    const std::vector<std::uint8_t> id_b = pairing_identity(ctx, PairingRole::Responder);
    auto main = Spake2State::start(Spake2Side::A, code, id_a, id_b,
                                   [&first](std::span<std::uint8_t> out) { first.fill(out); });
    if (!main) return std::unexpected(main.error());
    auto admin = Spake2State::start(Spake2Side::A, code, id_a, id_b,
                                    [&second](std::span<std::uint8_t> out) { second.fill(out); });
    if (!admin) return std::unexpected(admin.error());
    // One Spake1 answers both of the member's exchanges only if both states
    // sent the same message; identical streams guarantee it.
    if (main->message() != admin->message())
        throw std::logic_error("dual initiator states diverged on msg_a");
    // Copied out before the states are moved into the result, because the loop below still
    // compares against it.
    const Spake2Message msg_a = main->message();
    DualInitiator dual{InitiatorState{ctx, std::move(*main)}, InitiatorState{ctx, std::move(*admin)}, msg_a, {}};
    dual.expired.reserve(proto::limits::pairing_expired_answers);
    for (std::uint32_t i = 0; i < proto::limits::pairing_expired_answers; ++i) {
        ScalarStream stream(seed.expose());
        auto state = Spake2State::start(Spake2Side::A, code, id_a, id_b,
                                        [&stream](std::span<std::uint8_t> out) { stream.fill(out); });
        if (!state) return std::unexpected(state.error());
        if (state->message() != msg_a) throw std::logic_error("dual initiator states diverged on msg_a");
        dual.expired.push_back(InitiatorState{ctx, std::move(*state)});
    }
    return dual;
}

// The member's tag is checked before the joiner's is made, so neither key nor tag is returned for
// a member that failed to confirm. A wrong code is not noticed by finish: it merely yields a
// different key, and shows up as confirm_failed at the tag check.
std::expected<JoinerResult, SpakeError> spake2_initiator_finish(
    InitiatorState&& state, std::span<const std::uint8_t> msg_b,
    std::span<const std::uint8_t, TAG_LEN> member_tag) {
    // Taken over, so the scalar is wiped when this returns.
    const InitiatorState own = std::move(state);
    auto key = own.spake.finish(msg_b);
    if (!key) return std::unexpected(key.error());
    const Spake2Message& msg_a = own.spake.message();
    if (!confirm_tag_verify(own.ctx, *key, PairingRole::Responder, msg_a, msg_b, member_tag))
        return std::unexpected(SpakeError::confirm_failed());
    ConfirmTag tag = confirm_tag(own.ctx, *key, PairingRole::Initiator, msg_a, msg_b);
    return JoinerResult{std::move(*key), own.ctx.member_key, tag};
}

// The key in the answer is not yet confirmed: the joiner has proved nothing until
// spake2_confirm_check accepts its tag.
std::expected<MemberAnswer, SpakeError> spake2_responder(const CeremonyContext& ctx, std::string_view code,
                                                         std::span<const std::uint8_t> msg_a,
                                                         const RandomFill& random) {
    // The initiator's identity goes first on this side too; the order is by role, not by who
    // calls, or the two sides would derive different keys.
    auto state = Spake2State::start(Spake2Side::B, code, pairing_identity(ctx, PairingRole::Initiator),
                                    pairing_identity(ctx, PairingRole::Responder), random);
    if (!state) return std::unexpected(state.error());
    auto key = state->finish(msg_a);
    if (!key) return std::unexpected(key.error());
    // finish took msg_a only as a valid 32-byte point.
    MemberAnswer answer{ctx, std::move(*key), {}, state->message(), {}};
    std::copy(msg_a.begin(), msg_a.end(), answer.msg_a.begin());
    answer.member_tag =
        confirm_tag(ctx, answer.shared_key, PairingRole::Responder, answer.msg_a, answer.msg_b);
    return answer;
}

// Takes the answer over, so a mismatch uses it up and its key is not handed back. On success the
// joiner key returned is the one from the context the tag covered.
std::expected<MemberResult, SpakeError> spake2_confirm_check(
    MemberAnswer&& answer, std::span<const std::uint8_t, TAG_LEN> joiner_tag) {
    MemberAnswer own = std::move(answer);
    if (!confirm_tag_verify(own.ctx, own.shared_key, PairingRole::Initiator, own.msg_a, own.msg_b,
                            joiner_tag))
        return std::unexpected(SpakeError::confirm_failed());
    return MemberResult{std::move(own.shared_key), own.ctx.joiner_key};
}

}  // namespace vyn::net
