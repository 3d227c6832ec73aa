/*
 * Decodes, encodes, validates, repairs and trims UTF-8, one character at a time. The other readers
 * build on utf8_decode_at, which reports malformed input as U+FFFD with length 1 and valid set to
 * false, so a loop that advances by len always moves forward. lossy_utf8 instead takes its step
 * over malformed input from ill_formed_piece.
 */
#include "vyn/proto/utf8.hpp"

#include <string>

namespace vyn::proto {

// pos must be less than text.size(), because the first byte is read unchecked. For E2 82 AC the
// lead byte gives 0x2, the next makes it 0x82 and the last 0x20AC.
Utf8Char utf8_decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    const Utf8Char bad{U'\uFFFD', 1, false};
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t len;
    char32_t ch;
    // The smallest code point that needs this many bytes. Comparing with it rejects overlong
    // forms: C0 80 decodes to 0, which is below 0x80.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, ch = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, ch = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, ch = b0 & 0x07, min = 0x10000;
    } else {
        return bad;  // continuation byte or 0xF8..0xFF
    }
    // A sequence cut off by the end of the text is refused before its later bytes are read.
    if (text.size() - pos < len) return bad;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return bad;
        ch = (ch << 6) | (b & 0x3F);
    }
    if (ch < min || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return bad;
    return {ch, len, true};
}

// Expects a valid code point: surrogates and values above 0x10FFFF are not filtered here. U+00E9
// takes the two-byte branch and becomes C3 A9.
void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        Utf8Char c = utf8_decode_at(text, pos);
        if (!c.valid) return false;
        pos += c.len;
    }
    return true;
}

namespace {

// How many bytes of the ill-formed sequence at `pos` form the longest start of
// some well-formed one (at least 1): the second byte's range depends on the
// first (E0 A0..BF, ED 80..9F, F0 90..BF, F4 80..8F), later ones are 80..BF.
std::size_t ill_formed_piece(std::string_view text, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    }
    // Lead bytes that can start no well-formed sequence leave need at 0, so the piece is that one
    // byte.
    std::size_t len = 1;
    for (std::size_t i = 0; i < need && pos + len < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[pos + len]);
        if (b < (i == 0 ? lo : 0x80) || b > (i == 0 ? hi : 0xBF)) break;
        ++len;
    }
    return len;
}

}  // namespace

// Writes one U+FFFD for each ill-formed piece, not for each byte. F0 9F 98 before an "x" is one
// piece of three bytes and gives one replacement, while ED A0 80 gives three, since A0 may not
// follow ED.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Char c = utf8_decode_at(bytes, pos);
        if (c.valid) {
            out.append(bytes.substr(pos, c.len));
            pos += c.len;
        } else {
            utf8_append(out, U'\uFFFD');
            pos += ill_formed_piece(bytes, pos);
        }
    }
    return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        Utf8Char c = utf8_decode_at(text, start);
        // A malformed byte is not white space, so trimming stops there and keeps it.
        if (!c.valid || !is_unicode_white_space(c.ch)) break;
        start += c.len;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last character.
        std::size_t b = end - 1;
        while (b > start && !is_char_boundary(text, b))
            --b;
        Utf8Char c = utf8_decode_at(text, b);
        // The length check catches stray bytes behind the character found at b: if it does not
        // reach exactly to end, something else follows it, and nothing more is cut.
        if (!c.valid || c.len != end - b || !is_unicode_white_space(c.ch)) break;
        end = b;
    }
    return text.substr(start, end - start);
}

}  // namespace vyn::proto
