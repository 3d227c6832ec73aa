#include "vyn/proto/hex.hpp"

#include <fmt/format.h>

namespace vyn::proto {

namespace {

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

std::expected<std::vector<std::uint8_t>, HexDecodeError> hex_decode_checked(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::unexpected(HexDecodeError{HexDecodeError::Kind::OddLength, text.size(), 0});
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        if (hi < 0)
            return std::unexpected(
                HexDecodeError{HexDecodeError::Kind::NonHexByte, 0, static_cast<std::uint8_t>(text[i])});
        const int lo = nibble(text[i + 1]);
        if (lo < 0)
            return std::unexpected(
                HexDecodeError{HexDecodeError::Kind::NonHexByte, 0, static_cast<std::uint8_t>(text[i + 1])});
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace vyn::proto
