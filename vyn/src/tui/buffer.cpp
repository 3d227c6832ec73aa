/*
 * Holds a rectangular grid of styled cells that text is drawn into, and measures how many columns
 * text takes. Coordinates are absolute: a buffer whose area starts at (5, 2) has its first cell
 * there. A character two columns wide fills one cell with its symbol and leaves the next with an
 * empty symbol, a convention that reading rows back depends on. set_string and char_width have to
 * agree on widths, or callers that measure before drawing would misplace text.
 */
#include "vyn/cli/tui/buffer.hpp"

#include <unicode/uchar.h>

#include "vyn/proto/utf8.hpp"

namespace vyn::cli::tui {

namespace {

constexpr char32_t tui_replacement = 0xFFFD;

bool tui_is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

}  // namespace

// Lays one style over another: a colour in `over` replaces the current one, an unset colour keeps
// it, and modifiers are only added, never removed.
Style Style::patch(const Style& over) const {
    Style out = *this;
    if (over.fg) out.fg = over.fg;
    out.mods |= over.mods;
    return out;
}

Style fg(NamedColor colour, std::uint8_t mods) {
    return Style{Color::of(colour), mods};
}

// Strips a one-cell border: 10 by 4 at (0, 0) becomes 8 by 2 at (1, 1). A side below 2 gives an
// empty rectangle, which keeps the unsigned subtraction from wrapping.
Rect Rect::inner() const {
    if (width < 2 || height < 2) return Rect{x, y, 0, 0};
    return Rect{static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1),
                static_cast<std::uint16_t>(width - 2), static_cast<std::uint16_t>(height - 2)};
}

// Columns a character takes: 0 for combining and format characters, 2 for East Asian wide and
// fullwidth, otherwise 1. Controls are tested first because ICU's categories don't describe how
// they are drawn here.
int char_width(char32_t c) {
    if (tui_is_control(c)) return 1;  // drawn as U+FFFD
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
    const auto width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

std::size_t text_width(std::string_view text) {
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = proto::utf8_decode_at(text, pos);
        pos += decoded.len;
        total += static_cast<std::size_t>(char_width(decoded.ch));
    }
    return total;
}

Buffer::Buffer(Rect area) : area_(area), cells_(static_cast<std::size_t>(area.width) * area.height) {}

// Row-major index relative to the area's origin, with no bounds check: callers keep x and y inside
// the area.
Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
    return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
    return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

// Draws from (x, y) and returns the column after the last character drawn, or x itself when the
// start is above, below or left of the area. Text is cut at the nearer of the area's right edge
// and x + max_width.
std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                                 std::uint16_t max_width) {
    if (y < area_.y || y >= area_.y + area_.height || x < area_.x) return x;
    const std::uint32_t right_edge = area_.x + area_.width;
    const std::uint32_t limit = std::min<std::uint32_t>(right_edge, std::uint32_t{x} + max_width);
    std::uint32_t col = x;
    std::optional<std::uint32_t> last;  // the cell the previous character went to
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = proto::utf8_decode_at(text, pos);
        pos += decoded.len;
        char32_t c = decoded.ch;
        if (tui_is_control(c)) c = tui_replacement;
        const int width = char_width(c);
        std::string symbol;
        proto::utf8_append(symbol, c);
        if (width == 0) {
            // A zero-width character joins the cell of the character before it; with none drawn
            // yet in this call it is dropped.
            if (last) at(static_cast<std::uint16_t>(*last), y).symbol += symbol;
            continue;
        }
        // A wide character is never split: with the limit at 10 and col at 9, 9 + 2 exceeds 10, so
        // drawing stops and 9 is returned.
        if (col + static_cast<std::uint32_t>(width) > limit) break;
        Cell& cell = at(static_cast<std::uint16_t>(col), y);
        cell.symbol = std::move(symbol);
        cell.style = style;
        if (width == 2) {
            Cell& half = at(static_cast<std::uint16_t>(col + 1), y);
            // The empty symbol marks the right half, so row_text yields the wide character once
            // and without a stray space.
            half.symbol.clear();
            half.style = style;
        }
        last = col;
        col += static_cast<std::uint32_t>(width);
    }
    return static_cast<std::uint16_t>(col);
}

// Patches the existing styles and leaves the symbols alone. The bounds are computed in 32 bits so
// that a rectangle near the 16-bit maximum doesn't wrap.
void Buffer::set_style(Rect area, Style style) {
    for (std::uint32_t yy = area.y; yy < std::uint32_t{area.y} + area.height && yy < area_.y + area_.height;
         ++yy)
        for (std::uint32_t xx = area.x; xx < std::uint32_t{area.x} + area.width && xx < area_.x + area_.width;
             ++xx) {
            Cell& cell = at(static_cast<std::uint16_t>(xx), static_cast<std::uint16_t>(yy));
            cell.style = cell.style.patch(style);
        }
}

std::string Buffer::row_text(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = area_.x; x < area_.x + area_.width; ++x)
        out += at(x, y).symbol;
    return out;
}

// Joins the rows with newlines and drops trailing spaces from each; blank rows remain as empty
// lines.
std::string Buffer::text() const {
    std::string out;
    for (std::uint16_t y = area_.y; y < area_.y + area_.height; ++y) {
        std::string row = row_text(y);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        if (y != area_.y) out += '\n';
        out += row;
    }
    return out;
}

}  // namespace vyn::cli::tui
