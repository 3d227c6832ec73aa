/*
 * Turns a text such as "90s" into milliseconds: a decimal count followed directly by s, m, h or d.
 * Outer white space is trimmed first, and each refusal returns a message instead of a value.
 */
#include "vyn/proto/ttl_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/proto/decimal.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

namespace {

// A text as a double-quoted literal with its quotes, backslashes and control
// characters escaped, so a unit made of odd bytes still reads on one line.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // A malformed byte decodes as U+FFFD with length 1, so it is shown as that character and
        // the loop still moves on.
        auto c = utf8_decode_at(text, i);
        i += c.len;
        switch (c.ch) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            default:
                if (c.ch < 0x20 || c.ch == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.ch));
                else
                    utf8_append(out, c.ch);
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_ttl_text(std::string_view raw) {
    const std::string_view text = trim_unicode_white_space(raw);
    // When no other character follows the digits, the search gives npos and min turns it into the
    // text size. An empty text ends up there too and is reported as lacking a unit.
    const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    if (digits == text.size()) return std::unexpected(fmt::format("ttl needs a unit (s, m, h, d): {}", text));
    auto count = decimal_u64(text.substr(0, digits));
    if (!count) return std::unexpected(fmt::format("ttl must start with a count: {}", text));
    // The unit is everything behind the digits, so "5 m" has the unit " m" and is refused.
    const std::string_view unit = text.substr(digits);
    std::uint64_t scale = 0;
    if (unit == "s")
        scale = 1'000;
    else if (unit == "m")
        scale = 60'000;
    else if (unit == "h")
        scale = 3'600'000;
    else if (unit == "d")
        scale = 86'400'000;
    else
        return std::unexpected(fmt::format("unknown ttl unit {} (want s, m, h, d)", quoted(unit)));
    std::uint64_t ms = 0;
    // "2h" gives 2 * 3,600,000 = 7,200,000. A product beyond 64 bits is refused, and so is a zero
    // ttl such as "0s".
    if (__builtin_mul_overflow(*count, scale, &ms) || ms == 0)
        return std::unexpected(fmt::format("ttl out of range: {}", text));
    return ms;
}

}  // namespace vyn::proto
