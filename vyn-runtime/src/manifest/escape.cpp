#include "escape.hpp"

#include <fmt/format.h>

#include "vyn/proto/utf8.hpp"

namespace vyn::runtime::manifest {

namespace {

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string escape(std::string_view s, bool quotes) {
    std::string out;
    out.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size();) {
        const auto c = proto::utf8_decode_at(s, i);
        if (quotes && (c.ch == '"' || c.ch == '\\')) {
            out += '\\';
            out += char(c.ch);
        } else if (quotes && c.ch == '\n') {
            out += "\\n";
        } else if (quotes && c.ch == '\r') {
            out += "\\r";
        } else if (quotes && c.ch == '\t') {
            out += "\\t";
        } else if (quotes && c.ch == 0) {
            out += "\\0";
        } else if (!c.valid || is_control(c.ch)) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", std::uint32_t(c.ch));
        } else {
            out.append(s.substr(i, c.len));
        }
        i += c.len;
    }
    return out;
}

}  // namespace

std::string quote_string(std::string_view s) {
    return '"' + escape(s, true) + '"';
}

std::string escape_controls(std::string_view s) {
    return escape(s, false);
}

std::string printable_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        const auto c = proto::utf8_decode_at(line, i);
        if (!c.valid || (is_control(c.ch) && c.ch != '\t')) {
            proto::utf8_append(out, U'\uFFFD');
        } else {
            out.append(line.substr(i, c.len));
        }
        i += c.len;
    }
    return out;
}

}  // namespace vyn::runtime::manifest
