#pragma once
// Base32 of RFC 4648 (alphabet A-Z, 2-7), in the one strict form vyn writes
// and reads: upper case, no "=" fill, and the unused low bits of the last
// character zero, so every byte string has exactly one text. Used by the time
// code's provisioning URI and by sealed knock codes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vyn/proto/identity.hpp"

namespace vyn::proto {

struct Base32Error {
    enum class Kind { BadChar, BadLength, TrailingBits } kind = Kind::BadChar;
    std::size_t position = 0;  // BadChar: the offending character's offset

    // "invalid base32 character at 3", "invalid base32 length",
    // "non-zero trailing bits in base32"
    std::string text() const;
    bool operator==(const Base32Error&) const = default;
};

// ceil(8n / 5) characters for n bytes.
std::string base32_encode(std::span<const std::uint8_t> bytes);

// Upper-case letters and 2-7 only (a caller that accepts lower case folds it
// first); a length that leaves 1, 3 or 6 characters beyond a multiple of 8
// fits no byte count; the bits of the last character beyond the last byte
// must be zero.
std::expected<Bytes, Base32Error> base32_decode(std::string_view text);

}  // namespace vyn::proto
