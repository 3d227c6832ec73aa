#pragma once
// What the pairing ceremony builds around SPAKE2 (spake2.hpp): the context
// both sides bind the exchange to, the identities, the key-confirmation tags,
// the joiner's two side-A states that share one message, the member's answer
// and its check of the joiner's tag. Pure functions; the ceremony drivers of
// both sides call them between frames.
//
// The joiner is side A ("initiator"), the member side B ("responder"). The
// context's keys are the two endpoint keys the connection authenticated, which
// ties the password exchange to that connection.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/pairing/spake2.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net {

// Fixed for good: a change breaks pairing with every other build.
inline constexpr std::string_view PAIRING_IDENTITY_LABEL = "vyn-core/pair/identity";
inline constexpr std::string_view CONFIRM_TAG_LABEL = "vyn-core/pair/confirm-tag/0";
static_assert(PAIRING_IDENTITY_LABEL.size() == 22);
static_assert(CONFIRM_TAG_LABEL.size() == 27);

inline constexpr std::size_t TAG_LEN = 32;
using ConfirmTag = std::array<std::uint8_t, TAG_LEN>;

struct CeremonyContext {
    std::string subnet;
    std::uint64_t epoch = 0;
    std::uint64_t step = 0;  // the joiner's step, as its Hello carries it
    proto::NodePublicKey joiner_key;
    proto::NodePublicKey member_key;
    bool operator==(const CeremonyContext&) const = default;
};

enum class PairingRole { Initiator, Responder };
// "initiator", "responder"
std::string_view role_name(PairingRole role);

// label ‖ lp(role) ‖ lp(subnet) ‖ lp(BE64 epoch) ‖ lp(BE64 step) ‖ lp(joiner key) ‖ lp(member key),
// lp(x) = BE32 length ‖ x.
std::vector<std::uint8_t> pairing_identity(const CeremonyContext& ctx, PairingRole role);

// HMAC-SHA-256 under the shared key of label ‖ role ‖ lp(msg_a) ‖ lp(msg_b) ‖
// lp(subnet) ‖ BE64 epoch ‖ BE64 step ‖ joiner key ‖ member key.
ConfirmTag confirm_tag(const CeremonyContext& ctx, const Spake2Key& key, PairingRole role,
                       std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b);
// Recomputes and compares in constant time.
bool confirm_tag_verify(const CeremonyContext& ctx, const Spake2Key& key, PairingRole role,
                        std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b,
                        std::span<const std::uint8_t, TAG_LEN> tag);

// One side-A state of the joiner, with the context its tags cover.
struct InitiatorState {
    CeremonyContext ctx;
    Spake2State spake;
};

// The joiner after its start: one state for the member's answer under the
// member code and one for the answer under the admin code, one msg_a for both.
struct DualInitiator {
    InitiatorState main;
    InitiatorState admin;
    Spake2Message msg_a{};
    // One more state per answer the member may give under an earlier step's
    // code (limits::pairing_expired_answers), the same msg_a for each.
    std::vector<InitiatorState> expired = {};
};

struct JoinerResult {
    Spake2Key shared_key;
    proto::NodePublicKey member_key;
    ConfirmTag joiner_tag{};  // what Confirm carries
};

struct MemberAnswer {
    CeremonyContext ctx;
    Spake2Key shared_key;
    Spake2Message msg_a{};
    Spake2Message msg_b{};
    ConfirmTag member_tag{};  // what Spake2 carries
};

struct MemberResult {
    Spake2Key shared_key;
    proto::NodePublicKey joiner_key;
};

// Side-A starts with the code as password (main, admin, then the expired
// ones), whose scalars come from streams of one 32-byte seed drawn from `seed_source` (the system source in
// the ceremony; fixed in tests).
std::expected<DualInitiator, SpakeError> spake2_dual_initiator(
    const CeremonyContext& ctx, std::string_view code, const RandomFill& seed_source = system_random_fill());
// Finishes one side-A state with the member's message and checks the member's
// tag; on success the joiner's own tag.
std::expected<JoinerResult, SpakeError> spake2_initiator_finish(
    InitiatorState&& state, std::span<const std::uint8_t> msg_b,
    std::span<const std::uint8_t, TAG_LEN> member_tag);
// The member's side B with the code as password, answering msg_a; y from
// `random` (the system source in the ceremony).
std::expected<MemberAnswer, SpakeError> spake2_responder(const CeremonyContext& ctx, std::string_view code,
                                                         std::span<const std::uint8_t> msg_a,
                                                         const RandomFill& random = system_random_fill());
// Checks the joiner's tag against one answer.
std::expected<MemberResult, SpakeError> spake2_confirm_check(
    MemberAnswer&& answer, std::span<const std::uint8_t, TAG_LEN> joiner_tag);

}  // namespace vyn::net
