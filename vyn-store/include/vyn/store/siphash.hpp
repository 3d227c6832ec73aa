#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds), the 64-bit
// keyed hash that names the daemon's local sockets after the home directory.

#include <cstdint>
#include <span>

namespace vyn::store {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, SipKey key = {});

}  // namespace vyn::store
