/*
 * Makes text printable on a terminal by spelling control characters and malformed UTF-8 as visible
 * escapes; shown_text applies this only when its caller says the output is a terminal.
 */
#include "vyn/msg/safe_text.hpp"

#include <fmt/format.h>

#include "vyn/proto/utf8.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::msg {

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = proto::utf8_decode_at(text, i);
        if (!c.valid) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        } else if ((c.ch < 0x20 && c.ch != '\n' && c.ch != '\t') || c.ch == 0x7F) {
            // Newline and tab pass through unchanged; ESC, for instance, comes out as the four
            // characters \x1b.
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c.ch));
        } else if (c.ch >= 0x80 && c.ch <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c.ch));
        } else {
            out.append(text.substr(i, c.len));
        }
        i += c.len;
    }
    return out;
}

std::string shown_text(std::string_view text, bool terminal) {
    return terminal ? terminal_safe(text) : std::string(text);
}

bool stdout_is_terminal() {
    return sys::std_is_terminal(sys::StdStream::Out);
}

}  // namespace vyn::msg
