#pragma once
// The one hex codec: lower case out; in, exactly hex, with the reason a text is
// not (readers whose refusals name the byte, such as release keys and
// signatures, show it; others only refuse).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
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

// Two characters per byte, high nibble first, lower case.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Every character a lower-case hex digit (the empty text too): the written form of
// node ids, keys and digests.
bool is_lower_hex(std::string_view text) noexcept;

// Both cases, mixed as well; nothing trimmed and no prefix or separator taken.
// The empty text is no bytes. A character beyond ASCII is reported by the first
// byte of its UTF-8 form.
std::expected<std::vector<std::uint8_t>, HexDecodeError> hex_decode(std::string_view text);
// The same into `out`, which the text fills exactly (its length must be twice
// `out`'s, else std::invalid_argument): nothing is allocated, so a secret
// decoded here lives only where its owner wipes it.
std::expected<void, HexDecodeError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace vyn::proto
