/*
 * Builds the escape sequences for the seal ceremony's panel at the top of the terminal and turns
 * typed input into steps of entering the code. Nothing is written or kept here: the functions
 * return strings and new states, and the caller prints and stores them. Drawing and clearing share
 * the same wrapping and row arithmetic, so a clear with the same content and size covers what a
 * draw put down. Text from outside goes through the character filter before it reaches the screen.
 */
#include "vyn/cli/rc/seal_overlay.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/proto/utf8.hpp"

namespace vyn::cli::rc {

namespace {

constexpr std::string_view so_replacement = "\xef\xbf\xbd";  // U+FFFD

// Removes the last UTF-8 character of the text.
void so_pop_char(std::string& text) {
    if (text.empty()) return;
    // Steps back over continuation bytes to the lead byte. For "é", the bytes C3 A9, it moves from
    // index 1 to 0 and both go. The bound at 0 ends the walk even if the text holds nothing but
    // continuation bytes.
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.erase(at);
}

// The characters of one line of text, each as its UTF-8 bytes; controls and
// what is not UTF-8 become U+FFFD, a tab a space.
std::vector<std::string> so_characters(std::string_view s) {
    // One entry per character lets the wrapping cut by count without splitting a character.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = proto::utf8_decode_at(s, i);
        // Tested before the control range, which contains the tab and would turn it into U+FFFD.
        if (c.ch == U'\t')
            out.emplace_back(" ");
        // C0 and C1 controls, DEL, and what is not UTF-8 at all.
        else if (!c.valid || c.ch < 0x20 || (c.ch >= 0x7F && c.ch <= 0x9F))
            out.emplace_back(so_replacement);
        else
            out.emplace_back(s.substr(i, c.len));
        // The loop needs a length of at least 1 for invalid bytes too, or it would not end.
        i += c.len;
    }
    return out;
}

// For fields shown on one row. An escape or line break inside a name becomes U+FFFD and cannot
// move the cursor.
std::string so_safe(std::string_view s) {
    std::string out;
    for (auto& c : so_characters(s))
        out += c;
    return out;
}

// Goes to column 1 of the row, erases it and writes the text as given. Callers must have filtered
// the text and kept it within the width. The highlight is reverse video in cyan, reset at the end
// so that it does not leak into the next row.
void so_row(std::string& out, std::uint64_t row, std::string_view text, bool highlight) {
    out += fmt::format("\x1b[{};1H\x1b[2K", row);
    if (highlight) {
        out += "\x1b[7;36m";
        out += text;
        out += "\x1b[0m";
    } else {
        out += text;
    }
}

std::uint64_t so_shown(std::size_t lines, std::uint16_t rows) {
    return std::min<std::uint64_t>(lines, overlay_content_rows(rows));
}

}  // namespace

// One key applied to the code so far, with the result returned and the input left alone. Esc and
// Ctrl-C cancel and give back no text. Enter with nothing typed continues, so an empty code is not
// submitted. Keys that mean nothing here also continue with the text unchanged.
CodeEntry code_entry_step(std::string_view text, const KeyEvent& key) {
    using K = CodeEntry::Kind;
    std::string current(text);
    switch (key.code) {
        case KeyCode::Backspace:
            so_pop_char(current);
            return {K::Continue, std::move(current)};
        case KeyCode::Enter:
            if (current.empty()) return {K::Continue, std::move(current)};
            return {K::Submit, std::move(current)};
        case KeyCode::Esc:
            return {K::Cancel, {}};
        case KeyCode::Char:
            if (key.ch == U'c' && key.mods.control) return {K::Cancel, {}};
            // The range test comes before the cast, so the narrowing to char loses nothing. As
            // digits are one byte each, the size in bytes is their count; digits beyond the limit
            // are ignored.
            if (key.ch >= U'0' && key.ch <= U'9' && current.size() < code_entry_max_digits)
                current.push_back(static_cast<char>(key.ch));
            return {K::Continue, std::move(current)};
        default:
            return {K::Continue, std::move(current)};
    }
}

std::uint64_t overlay_content_rows(std::uint16_t rows) {
    // With the four other rows the panel fills half the screen: 24 rows give 12 - 4 = 8 content
    // rows. Below 8 rows the subtraction would go negative and turn into a huge unsigned number,
    // hence the test. At least one row is kept.
    const std::uint64_t content = rows >= 8 ? rows / 2 - 4 : 0;
    return std::max<std::uint64_t>(content, 1);
}

// Cuts at line breaks and then every width characters: "abcde\n\nx" at width 3 gives "abc", "de",
// "" and "x". Empty lines are kept, a final line break adds an empty line, and an empty text gives
// one empty line. A width of 0 is raised to 1, because a step of 0 would not end.
std::vector<std::string> wrap_lines(std::string_view text, std::size_t width) {
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Drops the carriage return of a CRLF break, which the filter would show as U+FFFD.
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        const auto chars = so_characters(piece);
        if (chars.empty()) {
            out.emplace_back();
        } else {
            for (std::size_t at = 0; at < chars.size(); at += width) {
                std::string line;
                for (std::size_t k = at; k < std::min(at + width, chars.size()); ++k)
                    line += chars[k];
                out.push_back(std::move(line));
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string seal_overlay_draw(const OverlayState& state, std::uint16_t rows, std::uint16_t cols) {
    const auto lines = wrap_lines(state.content, cols);
    const std::uint64_t content_rows = overlay_content_rows(rows);
    const std::uint64_t count = lines.size();
    const std::uint64_t max_scroll = count > content_rows ? count - content_rows : 0;
    const std::uint64_t scroll = std::min(state.scroll, max_scroll);
    const std::uint64_t shown_end = std::min(scroll + content_rows, count);

    // Saves the cursor so that the closing ESC 8 can put it back where the program had it. The
    // literal is split because \x1b7 in one piece would be read as a longer hex number.
    std::string out = "\x1b" "7";
    std::uint64_t row = 1;
    const std::string destination =
        state.destination ? fmt::format(" to '{}'", so_safe(*state.destination)) : std::string();
    so_row(out, row++,
           fmt::format(" seal ceremony \u2014 sealing for subnet '{}'{} \u2014 Enter submits, Esc cancels ",
                       so_safe(state.subnet), destination),
           true);
    for (std::uint64_t i = scroll; i < shown_end; ++i)
        so_row(out, row++, lines[i], false);
    const std::uint64_t below = count - shown_end;
    if (scroll > 0 || below > 0)
        so_row(out, row++,
               fmt::format(" {} row(s) above \u00b7 {} below \u2014 scroll with the arrow keys ", scroll, below), true);
    else
        so_row(out, row++, "", false);
    std::string suffix;
    if (state.enrolling)
        suffix = " \u00b7 enrolling this node's authenticator on submit";
    else if (state.offer_enroll)
        suffix = " \u00b7 E = enroll authenticator + submit";
    so_row(out, row++, fmt::format(" code: {}\u258c{} ", so_safe(state.code), suffix), true);
    so_row(out, row, so_safe(state.status), false);
    out += "\x1b" "8";
    return out;
}

// Must get the same content and size as the draw it undoes. The 4 stands for the title, scroll,
// code and status rows: 20 lines on a 24-row screen give 8 + 4 = 12 rows to blank.
std::string seal_overlay_clear(std::string_view content, std::uint16_t rows, std::uint16_t cols) {
    const std::uint64_t n = so_shown(wrap_lines(content, cols).size(), rows);
    std::string out = "\x1b" "7";
    for (std::uint64_t row = 1; row <= n + 4; ++row)
        out += fmt::format("\x1b[{};1H\x1b[2K", row);
    out += "\x1b" "8";
    return out;
}

// Applies one chunk of raw terminal bytes to the code. The first Submit or Cancel ends it and the
// rest of the chunk is dropped: "12\r34" added to an empty code submits "12".
CodeEntry seal_code_feed(std::string_view code, std::string_view bytes) {
    using K = CodeEntry::Kind;
    if (bytes == "\x1b") return {K::Cancel, {}};
    // A lone ESC is the Esc key, but a chunk that starts with ESC and goes on is a key sequence
    // and is ignored whole. Fed byte by byte, ESC [ 3 ~ would add a 3 to the code.
    if (!bytes.empty() && bytes.front() == '\x1b') return {K::Continue, std::string(code)};
    std::string current(code);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        KeyEvent key;
        if (b == 0x03)
            key = key_char(U'c', KeyMods{.control = true});
        else if (b == 0x08 || b == 0x7F)
            key = key_of(KeyCode::Backspace);
        else if (b == 0x0A || b == 0x0D)
            key = key_of(KeyCode::Enter);
        else if (b >= 0x20 && b <= 0x7E)
            key = key_char(static_cast<char32_t>(b));
        else
            continue;
        auto step = code_entry_step(current, key);
        if (step.kind != K::Continue) return step;
        current = std::move(step.text);
    }
    return {K::Continue, std::move(current)};
}

}  // namespace vyn::cli::rc
