#pragma once
// A small strict UTF-8 reader. Ids that become path segments are checked with
// it, so it is our own and plain: no locale, no library state.

#include <cstddef>
#include <string>
#include <string_view>

namespace vyn::proto {

// One decoded character. An ill-formed sequence (overlong form, surrogate,
// value past U+10FFFF, stray or truncated byte) decodes as U+FFFD with
// `valid` false and consumes exactly one byte, so every byte is accounted for.
struct Utf8Char {
    char32_t ch = 0;
    std::size_t len = 0;
    bool valid = false;
};

// Decodes the character that starts at byte `pos` of `text` (pos < size).
Utf8Char utf8_decode_at(std::string_view text, std::size_t pos);

// Whether byte `pos` starts a character (or is the end of the text): true for
// positions 0 and size, and for every byte that is not a continuation byte.
constexpr bool is_char_boundary(std::string_view text, std::size_t pos) {
    if (pos == 0 || pos >= text.size()) return pos <= text.size();
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Appends the UTF-8 form of a Unicode scalar value.
void utf8_append(std::string& out, char32_t ch);

// The Unicode White_Space property (what "trimmed of white space" means for
// every text form of the program).
constexpr bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// True when every byte of the text belongs to a well-formed character.
bool is_valid_utf8(std::string_view text);

// The text with each ill-formed piece replaced by one U+FFFD, as a lossy
// conversion of bytes to text does: a piece is the longest start of a
// well-formed sequence (a truncated three-byte character is one piece), or one
// byte that can start none. Paths and file names become text this way.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// True when the text is empty or holds only Unicode white space.
inline bool is_blank(std::string_view text) {
    return trim_unicode_white_space(text).empty();
}

}  // namespace vyn::proto
