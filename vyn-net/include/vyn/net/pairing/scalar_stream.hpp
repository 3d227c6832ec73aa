#pragma once
// The joiner's deterministic byte source for its SPAKE2 scalar: blocks of
// SHA-256(label ‖ seed ‖ counter as 8 big-endian bytes), drawn in order. Two
// streams made from one seed give the same bytes, which is how the joiner's
// two exchanges (member code and admin code) share one scalar and so one
// message. The seed and the blocks are secret and wiped with the stream.

#include <cstdint>
#include <span>
#include <string_view>

#include "vyn/net/pairing/secret.hpp"

namespace vyn::net {

// Fixed for good: another label gives other scalars, and the two halves of a
// pairing would still agree, but the known answers would not.
inline constexpr std::string_view SCALAR_STREAM_LABEL = "vyn-core/pair/spake2-scalar-stream/v01";
static_assert(SCALAR_STREAM_LABEL.size() == 38);

class ScalarStream {
  public:
    explicit ScalarStream(std::span<const std::uint8_t, 32> seed) : seed_(seed) {}

    std::uint8_t next_byte();
    void fill(std::span<std::uint8_t> out);

    // Block i of a stream of this seed (the stream draws block 0 first).
    static SecretBytes<32> block(std::span<const std::uint8_t, 32> seed, std::uint64_t counter);

  private:
    SecretBytes<32> seed_;
    SecretBytes<32> block_;
    std::uint64_t counter_ = 0;
    std::size_t position_ = 32;  // a fresh stream fills its first block on the first draw
};

}  // namespace vyn::net
