/*
 * Turns bytes into lowercase hex text and back. The text overload of the encoder reinterprets its
 * characters as bytes and calls the span overload, while hex_decode sizes a vector and leaves the
 * digit work to hex_decode_into. Decoding takes either letter case, so decoding and encoding again
 * may change the text unless is_lower_hex holds.
 */
#include "vyn/proto/hex.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vyn::proto {

namespace {

// Gives 0 to 15, or -1 for any other character, so the sign must be tested before the value is
// shifted.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string HexDecodeError::text() const {
    if (kind == Kind::OddLength) return fmt::format("hex length {} is odd", length);
    return fmt::format("non-hex byte {:#x}", byte);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Checks characters only: empty and odd-length text pass.
bool is_lower_hex(std::string_view text) noexcept {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::expected<std::vector<std::uint8_t>, HexDecodeError> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::unexpected(HexDecodeError{HexDecodeError::Kind::OddLength, text.size(), 0});
    // The length is even here, so the halving is exact and the size check in hex_decode_into
    // cannot throw.
    std::vector<std::uint8_t> out(text.size() / 2);
    if (auto done = hex_decode_into(text, out); !done) return std::unexpected(done.error());
    return out;
}

std::expected<void, HexDecodeError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != 2 * out.size()) throw std::invalid_argument("hex text and byte count differ");
    // On a bad digit, the bytes decoded before it stay written in `out`.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(text[2 * i]);
        if (hi < 0)
            return std::unexpected(
                HexDecodeError{HexDecodeError::Kind::NonHexByte, 0, static_cast<std::uint8_t>(text[2 * i])});
        const int lo = nibble(text[2 * i + 1]);
        if (lo < 0)
            return std::unexpected(HexDecodeError{HexDecodeError::Kind::NonHexByte, 0,
                                                  static_cast<std::uint8_t>(text[2 * i + 1])});
        // "2f" gives hi 2 and lo 15, so 2 << 4 | 15 = 47.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return {};
}

}  // namespace vyn::proto
