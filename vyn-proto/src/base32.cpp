#include "vyn/proto/base32.hpp"

#include <fmt/format.h>

namespace vyn::proto {

namespace {

constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

std::string Base32Error::text() const {
    switch (kind) {
        case Kind::BadChar:
            return fmt::format("invalid base32 character at {}", position);
        case Kind::BadLength:
            return "invalid base32 length";
        case Kind::TrailingBits:
            return "non-zero trailing bits in base32";
    }
    return {};
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += base32_alphabet[(acc >> bits) & 0x1F];
        }
    }
    if (bits > 0) out += base32_alphabet[(acc << (5 - bits)) & 0x1F];
    return out;
}

std::expected<Bytes, Base32Error> base32_decode(std::string_view text) {
    // 8 characters carry 5 bytes; a tail of 2, 4, 5 or 7 characters carries
    // 1 to 4 bytes, and no byte count ends in 1, 3 or 6 characters.
    const std::size_t tail = text.size() % 8;
    if (tail == 1 || tail == 3 || tail == 6)
        return std::unexpected(Base32Error{Base32Error::Kind::BadLength});
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = base32_value(text[i]);
        if (v < 0) return std::unexpected(Base32Error{Base32Error::Kind::BadChar, i});
        acc = (acc << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // What is left is fewer than 5 bits that belong to no byte.
    if ((acc & ((1u << bits) - 1)) != 0) return std::unexpected(Base32Error{Base32Error::Kind::TrailingBits});
    return out;
}

}  // namespace vyn::proto
