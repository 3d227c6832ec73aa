#pragma once
// Fixed-size secret bytes of the pairing ceremony (password and random
// scalars, the shared point, the shared key, a code text): wiped when they go
// away or are moved from, and printed only as a placeholder, so a failed
// test, a log line or a debug print never shows them. There is no formatter:
// formatting one does not compile.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>

namespace vyn::net {

// Zeroes the bytes in a way the compiler does not drop.
void secret_wipe(void* data, std::size_t size);
// Writes "<secret: N bytes>".
std::ostream& secret_print(std::ostream& os, std::size_t size);

template <std::size_t N>
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
        for (std::size_t i = 0; i < N; ++i)
            bytes_[i] = bytes[i];
    }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    // The bytes, for the routines that compute with them. Named so that a
    // reader sees where a secret leaves its wrapper.
    std::span<const std::uint8_t, N> expose() const { return bytes_; }
    std::span<std::uint8_t, N> expose_mut() { return bytes_; }

    void wipe() { secret_wipe(bytes_.data(), N); }

    friend std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return secret_print(os, N); }

  private:
    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace vyn::net
