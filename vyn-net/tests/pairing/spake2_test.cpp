// SPAKE2 on edwards25519 and what the ceremony builds around it: the known
// answers (computed independently of this code, with these labels), the peer
// messages the exchange refuses, confirmation over every context field, the
// joiner's two states sharing one message, and secrets that never print.
#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>
#include <string>
#include <vector>

#include "vyn/net/pairing/ceremony_spake.hpp"
#include "vyn/net/pairing/ceremony_support.hpp"
#include "vyn/net/pairing/scalar_stream.hpp"
#include "vyn/net/pairing/spake2.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net {
namespace {

using proto::hex_encode;

std::vector<std::uint8_t> unhex(std::string_view text) {
    auto bytes = proto::hex_decode(text);
    // A mistyped constant throws and fails the test at once, instead of turning into a wrong
    // expected value.
    if (!bytes) throw std::invalid_argument("bad hex in test");
    return *bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
    const auto bytes = unhex(text);
    // The length has to be checked before the copy, which would otherwise run past the end of the
    // array on longer input.
    if (bytes.size() != N) throw std::invalid_argument("wrong length in test");
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Turns one byte into a repeatable signing key by filling the whole seed with it. Different bytes
// stand for different nodes: 0x01 is the joiner, 0x02 the member and 0x03 a stranger to the
// vector.
proto::NodePublicKey key_of_seed(std::uint8_t byte) {
    const proto::Key32 seed = [&] {
        proto::Key32 s{};
        s.fill(byte);
        return s;
    }();
    return proto::signing_key_from_bytes(seed).public_key();
}

// The known-answer inputs.
const TotpSeed spake_rfc_seed = [] {
    TotpSeed s{};
    // The ASCII seed of the published HOTP and TOTP test vectors, for which counter 1 gives
    // 287082. The array is zeroed first, so any bytes beyond these twenty are zero.
    const std::string_view ascii = "12345678901234567890";
    std::copy(ascii.begin(), ascii.end(), s.begin());
    return s;
}();

// The context behind all the vectors: subnet, epoch, step, joiner key, member key. Changing a
// value here invalidates the identities and every value derived from them.
CeremonyContext vector_context() {
    return CeremonyContext{"lab", 3, 1, key_of_seed(0x01), key_of_seed(0x02)};
}

// The joiner's seed draw: bytes 0x00..0x1f.
RandomFill counting_seed() {
    return [](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(i);
    };
}
// Each call gives the same bytes, so a test can predict the scalar. A byte of 0 must not be used
// for a scalar draw: a zero scalar is drawn again, and this source would return zero each time.
RandomFill constant_fill(std::uint8_t byte) {
    return [byte](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), byte); };
}

constexpr std::string_view vector_id_a =
    "76796e2d636f72652f706169722f6964656e7469747900000009696e69746961746f72000000036c616200000008000000000000"
    "00"
    "03000000080000000000000001000000208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c000000"
    "20"
    "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";
constexpr std::string_view vector_block0 = "adc1295e3303d5a29db09b77c38b76806d1810aeda601f075136a9bc18026345";
// The scalar w derived from the code 287082. It blinds both messages and also enters the
// transcript key.
constexpr std::string_view vector_w = "7d3436000a2c741cc06b28b8db5a6685b0c83333e6c3ba13f93c4b72dbccdf02";
// The joiner's x, drawn from the scalar stream over the counting seed.
constexpr std::string_view vector_x = "5e89646c8a23a8de50bb97b930e8d6c75321967da09306b5813611793576d303";
// The member's y, drawn straight from bytes of 0xAA. The redraw test expects it again as the
// result of its second draw.
constexpr std::string_view vector_y = "9eec0bc153a365fd1320fe5c590e9e98ee7e4e65e1f7f2897e11cb5212d6100d";
constexpr std::string_view vector_msg_a = "cae4213169e09c6fbbe38245c5f7a34bd5803a6a56ad9933fa97d73627785e8c";
constexpr std::string_view vector_msg_b = "5544e270bbe86a7ad4a189645716a8d0e39bfe2498d452f02a22c2357ac25c77";
// One value for both sides: the joiner and the member must arrive at this same point from
// different inputs.
constexpr std::string_view vector_k = "d36a41dab5648d5aa5069afede02f1856affb2ce3343a21562833becf0a7a73c";
constexpr std::string_view vector_key = "35ebf03ffa3feb7a0088b5134f3f10db3c950f397ad2fa4c78b732ed11fb155a";
// The two tags come from the same key and messages and differ in the role, the member being the
// responder and the joiner the initiator.
constexpr std::string_view vector_member_tag =
    "4a54fcae8d75977adc7039f737871a871be7a4f1db7de3ded21c33b263e28c02";
constexpr std::string_view vector_joiner_tag =
    "962e79033443635265d1d6e3f046a4953e97332f5db5841c0e4848aeff66bf61";

// Follows the derivation in its own order, from code and identities through scalars, messages and
// shared point to the key and the tags. When something changes, the first failing expectation
// shows the stage where the values part.
TEST(Spake2KnownAnswers, EveryIntermediateOfTheVector) {
    EXPECT_EQ(ceremony_code_text(spake_rfc_seed, 1).text(), "287082");
    const CeremonyContext ctx = vector_context();
    EXPECT_EQ(hex_encode(ctx.joiner_key.bytes()),
              "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
    EXPECT_EQ(hex_encode(ctx.member_key.bytes()),
              "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394");

    const auto id_a = pairing_identity(ctx, PairingRole::Initiator);
    EXPECT_EQ(id_a.size(), 138u);
    EXPECT_EQ(hex_encode(id_a), vector_id_a);
    const auto id_b = pairing_identity(ctx, PairingRole::Responder);
    // The same bytes but the role: "responder" (9 bytes) for "initiator".
    auto id_b_expected = unhex(vector_id_a);
    const std::string_view responder = "responder";
    // The role text starts at byte 26, after 22 bytes and 4 more. Both role names have nine
    // letters, so overwriting in place keeps the total of 138 bytes and leaves the later fields
    // where they are.
    std::copy(responder.begin(), responder.end(), id_b_expected.begin() + 22 + 4);
    EXPECT_EQ(id_b, id_b_expected);

    const auto stream_seed =
        unhex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(hex_encode(ScalarStream::block(stream_seed, 0).expose()), vector_block0);

    auto w = spake2_password_scalar("287082");
    ASSERT_TRUE(w);
    EXPECT_EQ(hex_encode(w->expose()), vector_w);

    ScalarStream stream(stream_seed);
    // A scalar draw asks for 64 bytes and a block holds 32, so x uses up blocks 0 and 1 of the
    // stream. The joiner in the ceremony test must reach the same x from the same seed.
    const Spake2Scalar x = spake2_draw_scalar([&](std::span<std::uint8_t> out) { stream.fill(out); });
    EXPECT_EQ(hex_encode(x.expose()), vector_x);
    const Spake2Scalar y = spake2_draw_scalar(constant_fill(0xAA));
    EXPECT_EQ(hex_encode(y.expose()), vector_y);

    // Each side adds its own blinding term to its public point: side A uses w·M, side B uses w·N.
    // Swapping the sides would give valid points but other bytes than the vector.
    auto msg_a = spake2_message(Spake2Side::A, x, *w);
    auto msg_b = spake2_message(Spake2Side::B, y, *w);
    ASSERT_TRUE(msg_a && msg_b);
    EXPECT_EQ(hex_encode(*msg_a), vector_msg_a);
    EXPECT_EQ(hex_encode(*msg_b), vector_msg_b);

    // Each side takes the blinding off the message it received and multiplies by its own scalar.
    // That gives the same point only if both used the same w.
    auto k_a = spake2_shared_point(Spake2Side::A, x, *w, *msg_b);
    auto k_b = spake2_shared_point(Spake2Side::B, y, *w, *msg_a);
    ASSERT_TRUE(k_a && k_b);
    EXPECT_EQ(hex_encode(k_a->expose()), vector_k);
    EXPECT_EQ(hex_encode(k_b->expose()), vector_k);

    // The inputs go in by side, A before B, whoever computes the key. A member that put its own
    // identity or message first would get a different key from the joiner's.
    const Spake2Key key = spake2_transcript_key(id_a, id_b, *msg_a, *msg_b, *k_a, *w);
    EXPECT_EQ(hex_encode(key.expose()), vector_key);
    EXPECT_EQ(hex_encode(confirm_tag(ctx, key, PairingRole::Responder, *msg_a, *msg_b)), vector_member_tag);
    EXPECT_EQ(hex_encode(confirm_tag(ctx, key, PairingRole::Initiator, *msg_a, *msg_b)), vector_joiner_tag);
}

// The same vector through the calls a ceremony makes, in their required order: the joiner's
// message, the member's answer with its tag, the joiner's check and own tag, then the member's
// check. Each call needs the result of the one before.
TEST(Spake2KnownAnswers, TheCeremonyCallsGiveTheVector) {
    const CeremonyContext ctx = vector_context();
    auto joiner = spake2_dual_initiator(ctx, "287082", counting_seed());
    ASSERT_TRUE(joiner);
    EXPECT_EQ(hex_encode(joiner->msg_a), vector_msg_a);
    // The joiner holds two states, one for a member-code answer and one for an admin-code answer,
    // but sends a single message, so both must carry the same one.
    EXPECT_EQ(joiner->main.spake.message(), joiner->admin.spake.message());

    // The member is not given the code; it is computed here from the seed and the context's step
    // and has to equal what the joiner typed.
    auto member = spake2_responder(ctx, ceremony_code_text(spake_rfc_seed, ctx.step).text(), joiner->msg_a,
                                   constant_fill(0xAA));
    ASSERT_TRUE(member) << member.error().text();
    EXPECT_EQ(hex_encode(member->msg_b), vector_msg_b);
    EXPECT_EQ(hex_encode(member->member_tag), vector_member_tag);
    EXPECT_EQ(hex_encode(member->shared_key.expose()), vector_key);

    // The state is moved in because it is spent by this call. Tests that need it again pass a
    // copy.
    auto finished = spake2_initiator_finish(std::move(joiner->main), member->msg_b, member->member_tag);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(hex_encode(finished->joiner_tag), vector_joiner_tag);
    EXPECT_EQ(hex_encode(finished->shared_key.expose()), vector_key);
    EXPECT_EQ(finished->member_key, ctx.member_key);

    // The last step of the exchange: the member gets the confirmed result, with the joiner's key
    // from the context, only once the joiner's tag matches.
    auto confirmed = spake2_confirm_check(std::move(*member), finished->joiner_tag);
    ASSERT_TRUE(confirmed) << confirmed.error().text();
    EXPECT_EQ(hex_encode(confirmed->shared_key.expose()), vector_key);
    EXPECT_EQ(confirmed->joiner_key, ctx.joiner_key);
}

TEST(Spake2, TheBlindingPointsAreValidGroupElements) {
    // The constants must pass the same check as a peer's message, since the blinding arithmetic
    // relies on points of the prime-order group. They must also differ, so that the two sides
    // blind with different terms.
    EXPECT_TRUE(spake2_message_valid(SPAKE2_M));
    EXPECT_TRUE(spake2_message_valid(SPAKE2_N));
    EXPECT_NE(SPAKE2_M, SPAKE2_N);
}

// A prime-order point plus the point of order 2: on the curve, outside the subgroup.
Spake2Message mixed_order_point() {
    Spake2Message base{};
    // Multiplying the base point by one gives the base point itself, which has prime order.
    const Spake2Scalar one{std::span<const std::uint8_t, 32>(
        unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"))};
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(base.data(), one.expose().data()), 0);
    const auto order2 = unhex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    Spake2Message out{};
    // The sum has twice the prime order. It decodes as a proper curve point, so only a subgroup
    // check can turn it away.
    EXPECT_EQ(crypto_core_ed25519_add(out.data(), base.data(), order2.data()), 0);
    return out;
}

TEST(Spake2, PeerMessagesTheExchangeRefuses) {
    const CeremonyContext ctx = vector_context();
    auto joiner = spake2_dual_initiator(ctx, "287082", counting_seed());
    ASSERT_TRUE(joiner);
    // A message that is valid in itself, so the 31-byte and 33-byte cases fail for their length
    // alone.
    const auto good = std::vector<std::uint8_t>(joiner->msg_a.begin(), joiner->msg_a.end());
    struct Case {
        std::string name;
        std::vector<std::uint8_t> message;
    };
    // Each entry breaks one rule. The identity is y = 1, the two order-4 points share y = 0 and
    // differ in the sign bit, no curve point has y = 2, and y = p + 3 is the value 3 written
    // without reduction. The last entry is on the curve and needs the subgroup check.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"31 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"33 bytes",
         [&] {
             auto m = good;
             m.push_back(0);
             return m;
         }()},
        {"identity", unhex("0100000000000000000000000000000000000000000000000000000000000000")},
        {"order 2", unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"order 4", unhex("0000000000000000000000000000000000000000000000000000000000000000")},
        {"order 4, other sign", unhex("0000000000000000000000000000000000000000000000000000000000000080")},
        {"off the curve (y = 2)", unhex("0200000000000000000000000000000000000000000000000000000000000000")},
        {"non-canonical (y = p + 3)",
         unhex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"outside the prime-order subgroup",
         [] {
             const auto p = mixed_order_point();
             return std::vector<std::uint8_t>(p.begin(), p.end());
         }()},
    };
    // One error for every case, on both sides, whichever rule the message breaks.
    const SpakeError invalid = SpakeError::handshake("invalid peer message");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(spake2_message_valid(c.message));
        auto member = spake2_responder(ctx, "287082", c.message, constant_fill(0xAA));
        ASSERT_FALSE(member);
        EXPECT_EQ(member.error(), invalid);
        EXPECT_EQ(member.error().text(), "SPAKE2 handshake failed: invalid peer message");

        // Finishing consumes the state, so each case needs a new joiner.
        auto again = spake2_dual_initiator(ctx, "287082", counting_seed());
        ASSERT_TRUE(again);
        // Only a filler. The expected error is the one for the message, not a failed confirmation,
        // so the message has to be judged before the tag is compared.
        ConfirmTag any_tag{};
        auto finished = spake2_initiator_finish(std::move(again->main), c.message, any_tag);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), invalid);
    }
}

TEST(Spake2, APeerWhoSendsTheBlindingTermItselfGetsNoKey) {
    // S = w·N would make S − w·N the identity: K known without the code.
    auto w = spake2_password_scalar("287082");
    ASSERT_TRUE(w);
    Spake2Message w_n{};
    // The variant without clamping multiplies by w exactly as it is. Clamping would change bits of
    // the scalar, and the terms would no longer cancel.
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(w_n.data(), w->expose().data(), SPAKE2_N.data()), 0);
    // The point passes the message check, so the refusal expected below can only come from the
    // check on the shared point.
    ASSERT_TRUE(spake2_message_valid(w_n));
    const Spake2Scalar x = spake2_draw_scalar(constant_fill(0x11));
    // Side A computes S − w·N = w·N − w·N, the identity, and x times the identity is still the
    // identity, whatever x is.
    auto k = spake2_shared_point(Spake2Side::A, x, *w, w_n);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), "SPAKE2 handshake failed: shared point is the identity");
}

TEST(Spake2, AZeroScalarDrawIsDrawnAgain) {
    // 64 bytes that reduce to 0 (the group order, little-endian), then 64 × 0xAA.
    const auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    int draws = 0;
    const Spake2Scalar s = spake2_draw_scalar([&](std::span<std::uint8_t> out) {
        // The order fills only 32 of the 64 bytes. The upper half has to be zero, or the number
        // would no longer be a multiple of the order and would not reduce to 0.
        std::fill(out.begin(), out.end(), 0);
        if (draws++ == 0)
            std::copy(order.begin(), order.end(), out.begin());
        else
            std::fill(out.begin(), out.end(), 0xAA);
    });
    // Exactly two: the zero was rejected and the next draw accepted. The result equals the
    // vector's y because that one came from the same 0xAA bytes.
    EXPECT_EQ(draws, 2);
    EXPECT_EQ(hex_encode(s.expose()), vector_y);
}

TEST(CeremonySpake, AWrongCodeFailsTheJoinersCheck) {
    const CeremonyContext ctx = vector_context();
    auto joiner = spake2_dual_initiator(ctx, "287082", counting_seed());
    ASSERT_TRUE(joiner);
    auto member = spake2_responder(ctx, "287083", joiner->msg_a, constant_fill(0xAA));
    // The member cannot tell that the codes differ: the joiner's message is a valid point under
    // any code. The answer succeeds and only the key inside it is different.
    ASSERT_TRUE(member);
    EXPECT_NE(hex_encode(member->shared_key.expose()), vector_key);
    // The mismatch shows here, in the member's tag. The joiner returns an error instead of a tag
    // of its own, so the member gets nothing to confirm.
    auto finished = spake2_initiator_finish(std::move(joiner->main), member->msg_b, member->member_tag);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), SpakeError::confirm_failed());
    EXPECT_EQ(finished.error().text(), "key confirmation failed — pairing aborted");
}

TEST(CeremonySpake, ARoleSwappedTagFailsBothWays) {
    const CeremonyContext ctx = vector_context();
    auto joiner = spake2_dual_initiator(ctx, "287082", counting_seed());
    ASSERT_TRUE(joiner);
    auto member = spake2_responder(ctx, "287082", joiner->msg_a, constant_fill(0xAA));
    ASSERT_TRUE(member);

    // The member's tag made as the joiner's does not verify at the joiner.
    const ConfirmTag swapped_member =
        confirm_tag(ctx, member->shared_key, PairingRole::Initiator, member->msg_a, member->msg_b);
    // Works on a copy, as does the echo check below, so the original states are left for the
    // honest exchange at the end.
    auto finished = spake2_initiator_finish(InitiatorState(joiner->main), member->msg_b, swapped_member);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), SpakeError::confirm_failed());

    // Echoing the member's own tag back does not confirm the joiner.
    auto echoed = spake2_confirm_check(MemberAnswer(*member), member->member_tag);
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error(), SpakeError::confirm_failed());

    // The honest exchange still works on the same states.
    auto ok = spake2_initiator_finish(std::move(joiner->main), member->msg_b, member->member_tag);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(spake2_confirm_check(std::move(*member), ok->joiner_tag));
}

// Both sides use the right code and differ in one context field, so a failure can only come from
// that field. A field left out of the identities and the tag would let its case pass.
TEST(CeremonySpake, EachContextFieldIsBound) {
    const CeremonyContext base = vector_context();
    struct Case {
        std::string field;
        CeremonyContext member_side;
    };
    // Each case starts as a full copy of the base context and then has a single field changed on
    // the member's side.
    std::vector<Case> cases;
    cases.push_back({"subnet", base});
    cases.back().member_side.subnet = "lab2";
    cases.push_back({"epoch", base});
    cases.back().member_side.epoch = 4;
    cases.push_back({"step", base});
    cases.back().member_side.step = 2;
    cases.push_back({"joiner key", base});
    cases.back().member_side.joiner_key = key_of_seed(0x03);
    cases.push_back({"member key", base});
    cases.back().member_side.member_key = key_of_seed(0x03);
    for (Case& c : cases) {
        SCOPED_TRACE(c.field);
        auto joiner = spake2_dual_initiator(base, "287082", counting_seed());
        ASSERT_TRUE(joiner);
        auto member = spake2_responder(c.member_side, "287082", joiner->msg_a, constant_fill(0xAA));
        // Answering still works: the message itself does not reveal the joiner's context, so the
        // difference cannot show before the tags are compared.
        ASSERT_TRUE(member);
        // The joiner refuses the member's tag ...
        auto finished =
            spake2_initiator_finish(InitiatorState(joiner->main), member->msg_b, member->member_tag);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), SpakeError::confirm_failed());
        // ... and a joiner's tag from the base context does not pass the
        // member either, even made with the member's own key (the tag covers
        // the field as well as the identities do).
        const ConfirmTag joiner_tag =
            confirm_tag(base, member->shared_key, PairingRole::Initiator, member->msg_a, member->msg_b);
        // The member's key is used for this tag, so the keys agree and the context inside the tag
        // is all that can make it fail.
        auto confirmed = spake2_confirm_check(std::move(*member), joiner_tag);
        ASSERT_FALSE(confirmed);
        EXPECT_EQ(confirmed.error(), SpakeError::confirm_failed());
    }
}

TEST(CeremonySpake, TheAdminAnswerConfirmsWhenTheMemberCodeDoesNot) {
    // The joiner typed the admin code; the member answers under both codes.
    const CeremonyContext ctx = vector_context();
    // One typed code feeds both states. The joiner need not say which kind of code it is, since
    // the answer that confirms settles it.
    auto joiner = spake2_dual_initiator(ctx, "551234", counting_seed());
    ASSERT_TRUE(joiner);
    auto by_member_code = spake2_responder(ctx, "287082", joiner->msg_a, constant_fill(0xAA));
    // Another fill gives this answer its own y, so the two answers do not share a scalar.
    auto by_admin_code = spake2_responder(ctx, "551234", joiner->msg_a, constant_fill(0xBB));
    ASSERT_TRUE(by_member_code && by_admin_code);

    // Each state is paired with one answer: main with the member code, admin with the admin code.
    // With the admin code typed, main must fail and admin succeed.
    auto r1 =
        spake2_initiator_finish(std::move(joiner->main), by_member_code->msg_b, by_member_code->member_tag);
    auto r2 =
        spake2_initiator_finish(std::move(joiner->admin), by_admin_code->msg_b, by_admin_code->member_tag);
    ASSERT_FALSE(r1);
    ASSERT_TRUE(r2);
    // The joiner's tag is tied to the exchange it came from. It confirms the admin-code answer and
    // is refused for the other, although both answered the same joiner message.
    EXPECT_FALSE(spake2_confirm_check(std::move(*by_member_code), r2->joiner_tag));
    EXPECT_TRUE(spake2_confirm_check(std::move(*by_admin_code), r2->joiner_tag));
}

TEST(CeremonySpake, OneSeedOneMessageAndAFreshSeedAnother) {
    const CeremonyContext ctx = vector_context();
    auto a = spake2_dual_initiator(ctx, "287082", counting_seed());
    auto b = spake2_dual_initiator(ctx, "287082", counting_seed());
    auto c = spake2_dual_initiator(ctx, "287082", constant_fill(0x5A));
    // With no fill given, the default source supplies the seed, so two calls must produce
    // different messages even for the same context and code.
    auto fresh1 = spake2_dual_initiator(ctx, "287082");
    auto fresh2 = spake2_dual_initiator(ctx, "287082");
    ASSERT_TRUE(a && b && c && fresh1 && fresh2);
    EXPECT_EQ(a->msg_a, b->msg_a);
    EXPECT_EQ(a->main.spake.message(), a->admin.spake.message());
    EXPECT_NE(a->msg_a, c->msg_a);
    EXPECT_NE(fresh1->msg_a, fresh2->msg_a);
    EXPECT_EQ(fresh1->main.spake.message(), fresh1->admin.spake.message());
}

TEST(ScalarStream, BytesComeFromConsecutiveBlocks) {
    const auto seed = unhex_array<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    ScalarStream stream(seed);
    std::array<std::uint8_t, 70> drawn{};
    // The first byte comes through fill and the rest through next_byte, which shows that both
    // advance one shared position. A separate position for either would repeat or skip a byte.
    stream.fill(std::span(drawn).first(1));
    for (std::size_t i = 1; i < drawn.size(); ++i)
        drawn[i] = stream.next_byte();
    const auto b0 = ScalarStream::block(seed, 0);
    const auto b1 = ScalarStream::block(seed, 1);
    // The 70 bytes cover blocks 0 and 1 in full and the first six bytes of block 2, so two block
    // boundaries are crossed.
    const auto b2 = ScalarStream::block(seed, 2);
    EXPECT_EQ(hex_encode(b0.expose()), vector_block0);
    EXPECT_EQ(drawn[0], b0.expose()[0]);
    EXPECT_EQ(drawn[31], b0.expose()[31]);
    EXPECT_EQ(drawn[32], b1.expose()[0]);  // the 33rd byte opens block 1
    EXPECT_EQ(drawn[64], b2.expose()[0]);
    EXPECT_NE(hex_encode(b0.expose()), hex_encode(b1.expose()));
}

TEST(PairingSecrets, NeverPrintAndAreWipedWhenMovedFrom) {
    auto w = spake2_password_scalar("287082");
    ASSERT_TRUE(w);
    std::ostringstream os;
    // Streaming prints the length in place of the content, for the scalar as well as for the
    // six-digit code.
    os << *w << ' ' << ceremony_code_text(spake_rfc_seed, 1);
    EXPECT_EQ(os.str(), "<secret: 32 bytes> <secret: 6 bytes>");
    // gtest prints values this way when an expectation fails, so the secret must stay hidden on
    // this path too.
    EXPECT_EQ(::testing::PrintToString(*w), "<secret: 32 bytes>");

    Spake2Scalar moved = std::move(*w);
    EXPECT_EQ(hex_encode(moved.expose()), vector_w);
    // Reading the moved-from object is intended here: the move must leave 32 zero bytes behind,
    // which are 64 hex zeros, not a second copy of the secret.
    EXPECT_EQ(hex_encode(w->expose()), std::string(64, '0'));  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace vyn::net
