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
#include <vector>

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

// Secret bytes of a length only known when they arrive (a seed as a peer
// sent it, before its length is checked): the same wiping and placeholder.
class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBuffer(const SecretBuffer&) = default;
    SecretBuffer& operator=(const SecretBuffer& other) {
        if (this != &other) {
            wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    // A moved vector hands its storage over whole; nothing is left to wipe.
    SecretBuffer(SecretBuffer&&) noexcept = default;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecretBuffer() { wipe(); }

    std::span<const std::uint8_t> expose() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

    void wipe() { secret_wipe(bytes_.data(), bytes_.size()); }

    friend std::ostream& operator<<(std::ostream& os, const SecretBuffer& s) {
        return secret_print(os, s.size());
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace vyn::net
