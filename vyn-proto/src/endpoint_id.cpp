#include "vyn/proto/endpoint_id.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "vyn/proto/utf8.hpp"

namespace vyn::proto {

namespace {

// Characters that a reader could not see or tell apart in a message are shown
// by their code point: controls, separators other than the plain space,
// format characters, private-use, surrogates, unassigned points and the
// combining marks that attach to the quote before them.
bool shown_as_code_point(char32_t ch) {
    if (ch == U' ') return false;
    const auto c = static_cast<UChar32>(ch);
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    }
}

// One character's escape inside a quoted debug form; `quote` is the quote
// character of that form, which is the one that needs escaping.
void append_debug_char(std::string& out, char32_t ch, char32_t quote) {
    switch (ch) {
        case U'\\':
            out += "\\\\";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\0':
            out += "\\0";
            return;
        default:
            break;
    }
    if (ch == quote) {
        out += '\\';
        utf8_append(out, ch);
    } else if (shown_as_code_point(ch)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch));
    } else {
        utf8_append(out, ch);
    }
}

}  // namespace

std::string char_debug_form(char32_t ch) {
    std::string out = "'";
    append_debug_char(out, ch, U'\'');
    out += '\'';
    return out;
}

std::string string_debug_form(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = utf8_decode_at(text, pos);
        append_debug_char(out, c.ch, U'"');
        pos += c.len;
    }
    out += '"';
    return out;
}

std::string EndpointIdError::text() const {
    switch (kind) {
        case Kind::Empty:
            return "endpoint id must not be empty";
        case Kind::TooLong:
            return fmt::format("endpoint id too long ({} chars; max {})", len, max);
        case Kind::BadChar:
            return fmt::format(
                "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
                "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
                char_debug_form(ch), pos);
    }
    return {};
}

std::string_view addr_part_word(AddrPart part) {
    switch (part) {
        case AddrPart::Subnet:
            return "subnet qualifier";
        case AddrPart::Id:
            return "endpoint id";
        case AddrPart::Node:
            return "node qualifier";
    }
    return {};
}

std::string AddrError::text() const {
    return fmt::format("invalid {}: {}", addr_part_word(part), source.text());
}

std::expected<void, EndpointIdError> validate_endpoint_id(std::string_view id) {
    using Kind = EndpointIdError::Kind;
    if (id.empty()) return std::unexpected(EndpointIdError{.kind = Kind::Empty});

    // One pass: the length is needed whole (it is judged before any
    // character), the first refused character is remembered on the way.
    std::size_t count = 0;
    std::optional<EndpointIdError> first_bad;
    for (std::size_t i = 0; i < id.size(); ++count) {
        const Utf8Char c = utf8_decode_at(id, i);
        if (!first_bad && (!c.valid || !is_endpoint_id_char(c.ch))) {
            first_bad = EndpointIdError{.kind = Kind::BadChar, .ch = c.ch, .pos = count};
        }
        i += c.len;
    }
    if (count > endpoint_id_max_chars) {
        return std::unexpected(
            EndpointIdError{.kind = Kind::TooLong, .len = count, .max = endpoint_id_max_chars});
    }
    if (first_bad) return std::unexpected(*first_bad);
    return {};
}

std::expected<QualifiedAddr, AddrError> parse_qualified_addr(std::string_view text) {
    std::string_view rest = text;
    std::optional<std::string_view> node;
    if (auto at = text.rfind('@'); at != std::string_view::npos) {
        node = text.substr(at + 1);
        rest = text.substr(0, at);
    }
    std::optional<std::string_view> subnet;
    std::string_view endpoint = rest;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        subnet = rest.substr(0, colon);
        endpoint = rest.substr(colon + 1);
    }

    if (auto r = validate_endpoint_id(endpoint); !r)
        return std::unexpected(AddrError{AddrPart::Id, r.error()});
    if (subnet) {
        if (auto r = validate_endpoint_id(*subnet); !r) {
            return std::unexpected(AddrError{AddrPart::Subnet, r.error()});
        }
    }
    if (node) {
        if (auto r = validate_endpoint_id(*node); !r)
            return std::unexpected(AddrError{AddrPart::Node, r.error()});
    }

    QualifiedAddr addr;
    if (subnet) addr.subnet = std::string(*subnet);
    addr.endpoint = std::string(endpoint);
    if (node) addr.node = std::string(*node);
    return addr;
}

std::string short_id(std::string_view id) {
    std::size_t i = 0;
    for (int n = 0; n < 8 && i < id.size(); ++n)
        i += utf8_decode_at(id, i).len;
    return std::string(id.substr(0, i));
}

}  // namespace vyn::proto
