#include "vyn/proto/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vyn::proto {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decode_table = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

}  // namespace

std::string Base64Error::text() const {
    switch (kind) {
        case Kind::BadLength:
            return "invalid Base64 length (not a multiple of 4 with \"=\" padding)";
        case Kind::BadSymbol:
            return fmt::format("invalid Base64 symbol at offset {}", offset);
        case Kind::BadPadding:
            return "invalid Base64 padding";
        case Kind::TrailingBits:
            return fmt::format("invalid Base64 last symbol at offset {} (non-zero trailing bits)", offset);
    }
    return "invalid Base64";
}

std::string b64_encode(std::string_view bytes) {
    return b64_encode(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string b64_encode(std::span<const std::byte> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = std::to_integer<std::uint32_t>(bytes[i]) << 16 |
                          std::to_integer<std::uint32_t>(bytes[i + 1]) << 8 |
                          std::to_integer<std::uint32_t>(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::to_integer<std::uint32_t>(bytes[i]) << 16;
        if (rest == 2) n |= std::to_integer<std::uint32_t>(bytes[i + 1]) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::string, Base64Error> b64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(Base64Error{Base64Error::Kind::BadLength});
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t data_len = text.size() - padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        std::int8_t v = decode_table[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            if (text[i] == '=') return std::unexpected(Base64Error{Base64Error::Kind::BadPadding, i});
            return std::unexpected(Base64Error{Base64Error::Kind::BadSymbol, i});
        }
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // Two "=" leave one data symbol of the last group (4 spare bits), one "="
    // leaves 2 spare bits; a full last group leaves none. Three or more "=" in a
    // group cannot happen for a whole number of bytes.
    if (padding > 0 && data_len % 4 < 2)
        return std::unexpected(Base64Error{Base64Error::Kind::BadPadding, data_len});
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::unexpected(Base64Error{Base64Error::Kind::TrailingBits, data_len - 1});
    return out;
}

}  // namespace vyn::proto
