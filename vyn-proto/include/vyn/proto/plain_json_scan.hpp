// A quick pass over JSON text of the plainest kind, handing a SAX reader the
// same events nlohmann's parser would: objects, arrays, the three literals,
// strings with no escape and no control byte, and unsigned integers that fit
// 64 bits. Any other byte where a token starts (an escape, a sign, a
// fraction, a byte-order mark, a syntax error) ends the pass as "not plain",
// and the caller hands the text to nlohmann, which reads it from the start.
//
// Our own writers write stored records and indexes in exactly this form, and
// nlohmann's lexer spends most of a large listing's reading time on them
// character by character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

namespace plain_json_detail {

inline bool is_json_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace plain_json_detail

// true: the whole text was read and the reader took every event; false: the
// reader refused an event (the general parser, given the same text, hands it
// the same events up to that one, so it would refuse there too); none: the
// text is not plain, and the reader's state is to be thrown away.
template <class Sax>
std::optional<bool> plain_json_scan(std::string_view text, Sax& sax) {
    using plain_json_detail::is_json_space;
    const char* p = text.data();
    const char* const end = p + text.size();
    // The open containers, innermost last: true for an object.
    std::vector<bool> open;
    // What the next token may be.
    enum class Want { Value, KeyOrClose, Key, ValueOrClose, CommaOrClose, End };
    Want want = Want::Value;
    std::string token;
    auto skip_space = [&] {
        while (p != end && is_json_space(*p)) ++p;
    };
    // A string whose opening quote p stands on, into `token`; false when it
    // holds an escape, a control byte, a byte that is not UTF-8 (nlohmann
    // refuses it) or no closing quote.
    auto read_string = [&] {
        const char* from = ++p;
        bool ascii = true;
        while (p != end && *p != '"') {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '\\' || c < 0x20) return false;
            ascii = ascii && c < 0x80;
            ++p;
        }
        if (p == end) return false;
        if (!ascii && !is_valid_utf8(std::string_view(from, static_cast<std::size_t>(p - from)))) return false;
        token.assign(from, p);
        ++p;
        return true;
    };
    // After a value: the container decides what follows.
    auto after_value = [&] { want = open.empty() ? Want::End : Want::CommaOrClose; };
    for (;;) {
        skip_space();
        if (p == end) return want == Want::End ? std::optional<bool>(true) : std::nullopt;
        const char c = *p;
        switch (want) {
            case Want::End:
                return std::nullopt;
            case Want::KeyOrClose:
            case Want::Key:
                if (c == '}' && want == Want::KeyOrClose) {
                    ++p;
                    open.pop_back();
                    if (!sax.end_object()) return false;
                    after_value();
                    continue;
                }
                if (c != '"' || !read_string()) return std::nullopt;
                skip_space();
                if (p == end || *p != ':') return std::nullopt;
                ++p;
                if (!sax.key(token)) return false;
                want = Want::Value;
                continue;
            case Want::CommaOrClose:
                ++p;
                if (c == ',') {
                    want = open.back() ? Want::Key : Want::Value;
                    continue;
                }
                if (c != (open.back() ? '}' : ']')) return std::nullopt;
                open.pop_back();
                if (!(c == '}' ? sax.end_object() : sax.end_array())) return false;
                after_value();
                continue;
            case Want::ValueOrClose:
                if (c == ']') {
                    ++p;
                    open.pop_back();
                    if (!sax.end_array()) return false;
                    after_value();
                    continue;
                }
                [[fallthrough]];
            case Want::Value:
                break;
        }
        // A value starts here.
        if (c == '{') {
            ++p;
            open.push_back(true);
            if (!sax.start_object(static_cast<std::size_t>(-1))) return false;
            want = Want::KeyOrClose;
        } else if (c == '[') {
            ++p;
            open.push_back(false);
            if (!sax.start_array(static_cast<std::size_t>(-1))) return false;
            want = Want::ValueOrClose;
        } else if (c == '"') {
            if (!read_string()) return std::nullopt;
            if (!sax.string(token)) return false;
            after_value();
        } else if (c >= '0' && c <= '9') {
            std::uint64_t value = 0;
            const char* from = p;
            constexpr auto most = std::numeric_limits<std::uint64_t>::max();
            while (p != end && *p >= '0' && *p <= '9') {
                const auto digit = static_cast<std::uint64_t>(*p - '0');
                if (value > (most - digit) / 10) return std::nullopt;  // read as a float
                value = value * 10 + digit;
                ++p;
            }
            // A leading zero, a fraction or an exponent is not plain.
            if ((*from == '0' && p - from > 1) ||
                (p != end && (*p == '.' || *p == 'e' || *p == 'E')))
                return std::nullopt;
            if (!sax.number_unsigned(value)) return false;
            after_value();
        } else {
            const auto rest = static_cast<std::size_t>(end - p);
            auto literal = [&](std::string_view word) {
                if (rest < word.size() || std::string_view(p, word.size()) != word) return false;
                p += word.size();
                return true;
            };
            bool taken = true;
            if (literal("true"))
                taken = sax.boolean(true);
            else if (literal("false"))
                taken = sax.boolean(false);
            else if (literal("null"))
                taken = sax.null();
            else
                return std::nullopt;
            if (!taken) return false;
            after_value();
        }
    }
}

}  // namespace vyn::proto
