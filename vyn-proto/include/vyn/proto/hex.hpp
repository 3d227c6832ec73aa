#pragma once
// Hex text that must be exactly hex: the decoder that says why a text is not,
// for the readers whose refusals name the byte (release keys and signatures).
// Encoding is `hex_encode` of identity.hpp (lower case, high nibble first).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::proto {

struct HexDecodeError {
    enum class Kind { OddLength, NonHexByte } kind = Kind::OddLength;
    std::size_t length = 0;  // OddLength: the text's length in bytes
    std::uint8_t byte = 0;   // NonHexByte: the first byte, in text order, that is no hex digit
    // "hex length 3 is odd", "non-hex byte 0x7a"
    std::string text() const;
    bool operator==(const HexDecodeError&) const = default;
};

// Both cases, mixed as well; nothing trimmed and no prefix or separator taken.
// The empty text is no bytes. A character beyond ASCII is reported by the first
// byte of its UTF-8 form.
std::expected<std::vector<std::uint8_t>, HexDecodeError> hex_decode_checked(std::string_view text);

}  // namespace vyn::proto
