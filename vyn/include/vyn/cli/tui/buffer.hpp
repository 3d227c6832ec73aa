// The cell grid a full-screen view draws into: colours, styles, rectangles
// and a buffer of cells, each holding one character and its style. A frame is
// drawn whole into a buffer and then sent as the difference to the last one,
// so a view is tested by reading the buffer back as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::cli::tui {

// The named colours a view uses, and one 24-bit form.
enum class NamedColor : std::uint8_t { Cyan, DarkGray, Yellow, Green, Blue, Red };

struct Color {
    enum class Kind : std::uint8_t { Named, Rgb } kind = Kind::Named;
    NamedColor named = NamedColor::Cyan;
    std::uint8_t r = 0, g = 0, b = 0;

    static constexpr Color of(NamedColor n) { return Color{Kind::Named, n, 0, 0, 0}; }
    static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return Color{Kind::Rgb, NamedColor::Cyan, r, g, b};
    }
    bool operator==(const Color&) const = default;
};

inline constexpr std::uint8_t mod_bold = 1;
inline constexpr std::uint8_t mod_dim = 2;

struct Style {
    std::optional<Color> fg;
    std::uint8_t mods = 0;

    // This style with `over` laid on it: its colour when it has one, and the
    // modifiers of both.
    Style patch(const Style& over) const;
    bool operator==(const Style&) const = default;
};

Style fg(NamedColor colour, std::uint8_t mods = 0);

struct Rect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width == 0 || height == 0; }
    // Shrunk by one cell on every side (a block's inside).
    Rect inner() const;
    bool operator==(const Rect&) const = default;
};

// One cell: the character shown there (with any zero-width marks after it),
// or empty for the right half of a wide character.
struct Cell {
    std::string symbol = " ";
    Style style;
    bool operator==(const Cell&) const = default;
};

// How many cells a character takes: 2 for East Asian wide and full-width
// characters, 0 for combining marks and format characters, else 1.
int char_width(char32_t c);
// The cells a text takes, its control characters counted as U+FFFD.
std::size_t text_width(std::string_view text);

class Buffer {
  public:
    explicit Buffer(Rect area);
    Rect area() const { return area_; }
    Cell& at(std::uint16_t x, std::uint16_t y);
    const Cell& at(std::uint16_t x, std::uint16_t y) const;

    // Writes `text` from (x, y) in `style`, at most `max_width` cells and never
    // past the buffer's right edge; a wide character that does not fit whole
    // is left out. Control characters are drawn as U+FFFD, so text from
    // outside can never move the cursor or change the terminal's modes.
    // Answers the column after the last cell written.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                             std::uint16_t max_width);
    void set_style(Rect area, Style style);

    // A row's characters as text (for tests and diagnostics).
    std::string row_text(std::uint16_t y) const;
    // Every row, trailing spaces removed, joined by line feeds.
    std::string text() const;

  private:
    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace vyn::cli::tui
