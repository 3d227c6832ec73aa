#pragma once
// Sealed knock codes: a knock code's route (which node minted it) and secret,
// encrypted and authenticated once under each subnet seed it is meant for, as
// "vynkc_" + Base32. Only a holder of one of those seeds opens it, and an
// altered block opens to nothing. Minting (`vyn knock new-code`) seals; the
// redeeming side recognises, parses and opens. Pure functions.
//
// Block (22 bytes) = tag (8) ‖ ChaCha20(payload, nonce = tag ‖ 0000), where
// tag = HMAC-SHA-256(mac key, payload)[0..8] and both keys are HKDF-SHA-256
// of the seed under fixed labels. Sealing is deterministic.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/identity.hpp"

namespace vyn::net {

inline constexpr std::string_view KNOCK_CODE_PREFIX = "vynkc_";
// Fixed for good: a code sealed under other labels never opens.
inline constexpr std::string_view KNOCK_CIPHER_LABEL = "vyn-core/knock/cipher";
inline constexpr std::string_view KNOCK_MAC_LABEL = "vyn-core/knock/mac/v1";
inline constexpr std::size_t KNOCK_BLOCK_LEN = 22;

using KnockRoute = std::array<std::uint8_t, 4>;    // the first 4 bytes of the minter's public key
using KnockSecret = std::array<std::uint8_t, 10>;  // drawn fresh at minting
using KnockBlock = std::array<std::uint8_t, KNOCK_BLOCK_LEN>;
using KnockTag = std::array<std::uint8_t, 8>;

// The 14 sealed bytes: route ‖ secret.
struct KnockCodePayload {
    KnockRoute route{};
    KnockSecret secret{};
    bool operator==(const KnockCodePayload&) const = default;
    auto operator<=>(const KnockCodePayload&) const = default;
};

// HKDF-SHA-256 (zero salt) of the seed, with the label as info, to 32 bytes.
proto::Key32 knock_code_key(std::span<const std::uint8_t> seed, std::string_view label);
// The first 8 bytes of HMAC-SHA-256 under the key.
KnockTag knock_code_tag(const proto::Key32& key, std::span<const std::uint8_t> bytes);
// tag ‖ four zero bytes.
std::array<std::uint8_t, 12> knock_code_nonce(const KnockTag& tag);

KnockBlock knock_code_seal_block(std::span<const std::uint8_t> seed, const KnockRoute& route,
                                 const KnockSecret& secret);
// "vynkc_" + Base32 of one block per seed, in the order given. Callers seal
// with at least one seed: the prefix alone parses to nothing.
std::string knock_code_seal(std::span<const proto::Bytes> seeds, const KnockRoute& route,
                            const KnockSecret& secret);

// Whether the text takes the sealed form (begins with "vynkc_", exactly).
bool is_sealed_knock_code(std::string_view text);
// The blocks of a well-formed sealed code; the body may be in either case.
std::optional<std::vector<KnockBlock>> knock_code_parse(std::string_view text);
// The payload when the block was sealed under this seed and is intact.
std::optional<KnockCodePayload> knock_code_open_block(std::span<const std::uint8_t> seed,
                                                      const KnockBlock& block);
// The first block of a parsed code that opens under this seed.
std::optional<KnockCodePayload> knock_code_open(std::span<const KnockBlock> blocks,
                                                std::span<const std::uint8_t> seed);

// The names the redeeming side's contract uses.
inline std::optional<std::vector<KnockBlock>> sealed_code_parse(std::string_view text) {
    return knock_code_parse(text);
}
inline std::optional<KnockCodePayload> sealed_code_open(std::span<const KnockBlock> blocks,
                                                        std::span<const std::uint8_t> seed) {
    return knock_code_open(blocks, seed);
}

}  // namespace vyn::net
