#pragma once
// The one SHA-256 (FIPS 180-4) of the program, and its hex form: release
// digests, fingerprints of files and executables, message short ids, lock
// names and the machine id.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vyn::proto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// The same digest over input given in pieces (what `sha256` of the pieces
// joined gives).
class Sha256 {
  public:
    Sha256();
    Sha256& update(std::span<const std::uint8_t> bytes);
    Sha256& update(std::string_view bytes);
    Sha256Digest finish();

  private:
    // The library's running state, kept opaque so this header stays free of it.
    alignas(8) std::array<unsigned char, 104> state_;
};

// The digest as 64 lower-case hex characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace vyn::proto
