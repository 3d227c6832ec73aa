#include "vyn/cli/rc/paste_text.hpp"

#include "vyn/proto/utf8.hpp"

namespace vyn::cli::rc {

namespace {

constexpr std::string_view pt_start = "\x1b[200~";
constexpr std::string_view pt_end = "\x1b[201~";

// Text a program reads as text wherever the paste lands: the line breaks and
// tabs a copy holds, and no character that begins or is a control function.
bool pt_kept(char32_t ch) {
    if (ch == U'\t' || ch == U'\n' || ch == U'\r') return true;
    if (ch < 0x20 || ch == 0x7F) return false;
    return ch < 0x80 || ch > 0x9F;
}

}  // namespace

std::string paste_neutralised(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = proto::utf8_decode_at(text, at);
        if (c.valid && pt_kept(c.ch)) out.append(text.substr(at, c.len));
        at += c.len;
    }
    return out;
}

std::string paste_for_program(std::string_view text, bool bracketed) {
    std::string safe = paste_neutralised(text);
    if (safe.empty() || !bracketed) return safe;
    std::string out;
    out.reserve(pt_start.size() + safe.size() + pt_end.size());
    out.append(pt_start);
    out.append(safe);
    out.append(pt_end);
    return out;
}

}  // namespace vyn::cli::rc
