#pragma once
// The one SHA-256 (FIPS 180-4) of the program, and its hex form: release
// digests, fingerprints of files and executables.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vyn::proto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hex characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace vyn::proto
