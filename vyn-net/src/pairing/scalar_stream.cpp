/*
 * Stretches a 32-byte seed into a repeatable byte stream, hashing a label, the seed and a running
 * counter into blocks of 32 bytes.
 */
#include "vyn/net/pairing/scalar_stream.hpp"

#include <array>

#include "vyn/net/pairing/crypto.hpp"
#include "vyn/proto/sha256.hpp"

namespace vyn::net {

SecretBytes<32> ScalarStream::block(std::span<const std::uint8_t, 32> seed, std::uint64_t counter) {
    std::array<std::uint8_t, SCALAR_STREAM_LABEL.size() + 32 + 8> input{};
    auto at = std::copy(SCALAR_STREAM_LABEL.begin(), SCALAR_STREAM_LABEL.end(), input.begin());
    at = std::copy(seed.begin(), seed.end(), at);
    for (int shift = 56; shift >= 0; shift -= 8)
        *at++ = static_cast<std::uint8_t>(counter >> shift);
    proto::Sha256Digest digest = proto::sha256(std::span<const std::uint8_t>(input));
    SecretBytes<32> out{std::span<const std::uint8_t, 32>(digest)};
    // Both local buffers hold secret material, the seed and the finished block, and would
    // otherwise stay behind on the stack.
    secret_wipe(input.data(), input.size());
    secret_wipe(digest.data(), digest.size());
    return out;
}

std::uint8_t ScalarStream::next_byte() {
    // Position 32 means the block is used up. The counter moves on at once, so no block repeats.
    if (position_ == 32) {
        block_ = block(seed_.expose(), counter_);
        ++counter_;
        position_ = 0;
    }
    return block_.expose()[position_++];
}

// Continues where the last call stopped: two fills of 16 bytes equal one of 32.
void ScalarStream::fill(std::span<std::uint8_t> out) {
    for (auto& b : out)
        b = next_byte();
}

}  // namespace vyn::net
