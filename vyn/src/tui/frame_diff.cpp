/*
 * Produces the terminal escape text that turns the previous frame into the next one, writing only
 * the cells that differ. While walking the cells row by row, it tracks the style and cursor
 * position the terminal will have, and emits a style or a move only when they don't match.
 * Identical frames give an empty string.
 */
#include "vyn/cli/tui/frame_diff.hpp"

#include <fmt/format.h>

namespace vyn::cli::tui {

namespace {

// Foreground codes for the named colours. Red leaves the switch and shares the final return, which
// also covers a value outside the enum.
std::string_view named_sgr(NamedColor colour) {
    switch (colour) {
        case NamedColor::Cyan:
            return "36";
        case NamedColor::DarkGray:
            return "90";
        case NamedColor::Yellow:
            return "33";
        case NamedColor::Green:
            return "32";
        case NamedColor::Blue:
            return "34";
        case NamedColor::Red:
            break;
    }
    return "31";
}

}  // namespace

std::string sgr_sequence(const Style& style) {
    // Begins with a reset, so the result doesn't depend on the style before it and dropped
    // modifiers really go away. Bold cyan becomes ESC[0;1;36m.
    std::string out = "\x1b[0";
    if (style.mods & mod_bold) out += ";1";
    if (style.mods & mod_dim) out += ";2";
    if (style.fg) {
        if (style.fg->kind == Color::Kind::Named)
            out += fmt::format(";{}", named_sgr(style.fg->named));
        else
            out += fmt::format(";38;2;{};{};{}", style.fg->r, style.fg->g, style.fg->b);
    }
    out += 'm';
    return out;
}

std::string frame_diff(const Buffer* previous, const Buffer& next) {
    const Rect area = next.area();
    // Cells can be compared by position only when both areas are equal; otherwise the screen is
    // cleared and everything is drawn.
    const bool whole = previous == nullptr || previous->area() != area;
    std::string out;
    if (whole) out += "\x1b[0m\x1b[2J";
    std::optional<Style> pen;  // the terminal's current style, once set here
    // Where the terminal's cursor is, once known.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
    for (std::uint16_t y = area.y; y < area.y + area.height; ++y) {
        for (std::uint16_t x = area.x; x < area.x + area.width; ++x) {
            const Cell& cell = next.at(x, y);
            if (cell.symbol.empty()) continue;  // the right half of a wide character
            if (!whole && previous->at(x, y) == cell) {
                // A wide character whose right half changed is drawn again whole.
                const bool wide = x + 1 < area.x + area.width &&
                                  next.at(static_cast<std::uint16_t>(x + 1), y).symbol.empty();
                if (!wide || previous->at(static_cast<std::uint16_t>(x + 1), y) ==
                                 next.at(static_cast<std::uint16_t>(x + 1), y))
                    continue;
            }
            // Terminal positions count from 1, the buffer's from 0. Neighbouring changed cells
            // need no move, since the cursor is already there after the previous one.
            if (!cursor || *cursor != std::pair{x, y}) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
            if (!pen || *pen != cell.style) {
                out += sgr_sequence(cell.style);
                pen = cell.style;
            }
            out += cell.symbol;
            const bool wide =
                x + 1 < area.x + area.width && next.at(static_cast<std::uint16_t>(x + 1), y).symbol.empty();
            // Printing a wide character moves the cursor two columns, which matches skipping its
            // empty right half.
            cursor =
                std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>(x + (wide ? 2 : 1)), y};
        }
        cursor.reset();  // the end of a row may wrap or not: place the next one explicitly
    }
    // Leaves the terminal in its default style, which is why pen can start out unknown in the next
    // call.
    if (pen) out += "\x1b[0m";
    return out;
}

}  // namespace vyn::cli::tui
