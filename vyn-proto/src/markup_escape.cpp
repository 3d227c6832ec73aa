#include "vyn/proto/markup_escape.hpp"

namespace vyn::proto {

namespace {

// Escaping in one pass gives the same result as the seven whole-text
// replacements applied in order: "&" is handled before any entity is written,
// and CR LF, a lone CR and LF all become one break.
void escape_into(std::string& out, std::string_view text, std::string_view line_break) {
    if (out.empty()) out.reserve(text.size() + text.size() / 8 + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t next = text.find_first_of("&<>\"\r\n", i);
        if (next == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, next - i));
        i = next + 1;
        switch (text[next]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\r':
                if (i < text.size() && text[i] == '\n') ++i;
                out += line_break;
                break;
            default:
                out += line_break;
                break;  // '\n'
        }
    }
}

// One pass over the text. It gives the same result as the five whole-text
// replacements in their order ("&#10;" or "<br>", "&lt;", "&gt;", "&quot;",
// and "&amp;" last): every entity starts at its only "&" (or "<"), so no two
// can overlap, and nothing a replacement writes can complete a later one.
// That is what keeps "&amp;lt;" at one level: it decodes to "&lt;".
std::string unescape(std::string_view text, std::string_view line_break) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t next = text.find_first_of("&<", i);
        if (next == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, next - i));
        i = next;
        const std::string_view rest = text.substr(i);
        if (rest.starts_with(line_break)) {
            out += '\n';
            i += line_break.size();
        } else if (rest.starts_with("&lt;")) {
            out += '<';
            i += 4;
        } else if (rest.starts_with("&gt;")) {
            out += '>';
            i += 4;
        } else if (rest.starts_with("&quot;")) {
            out += '"';
            i += 6;
        } else if (rest.starts_with("&amp;")) {
            out += '&';
            i += 5;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

}  // namespace

void escape_attr_into(std::string& out, std::string_view text) {
    escape_into(out, text, "&#10;");
}

void escape_text_into(std::string& out, std::string_view text) {
    escape_into(out, text, "<br>");
}

std::string escape_attr(std::string_view text) {
    std::string out;
    escape_attr_into(out, text);
    return out;
}

std::string escape_text(std::string_view text) {
    std::string out;
    escape_text_into(out, text);
    return out;
}

std::string unescape_attr(std::string_view text) {
    return unescape(text, "&#10;");
}
std::string unescape_text(std::string_view text) {
    return unescape(text, "<br>");
}

}  // namespace vyn::proto
