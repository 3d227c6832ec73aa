#pragma once
// Strict standard Base64 (A–Z a–z 0–9 + /, "=" padding) of every `_b64` field.
// Decoding refuses what a lenient decoder would let through: a missing or
// misplaced "=", and bits left over after the last byte, so one byte string has
// exactly one accepted text.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vyn::proto {

struct Base64Error {
    enum class Kind { BadLength, BadSymbol, BadPadding, TrailingBits } kind;
    std::size_t offset = 0;  // BadSymbol, TrailingBits
    // "invalid Base64 length", "invalid Base64 symbol at offset 3", ...
    std::string text() const;
};

std::string b64_encode(std::span<const std::byte> bytes);
std::string b64_encode(std::string_view bytes);
// The raw bytes, in a string.
std::expected<std::string, Base64Error> b64_decode(std::string_view text);

}  // namespace vyn::proto
