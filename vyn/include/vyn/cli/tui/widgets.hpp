// What a full-screen view is built of: styled spans and lines, a layout that
// splits a rectangle by fixed, minimum and percentage lengths, a block with
// four borders and a title, a list that scrolls to keep its selected entry in
// view, and a paragraph that may wrap at words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyn/cli/tui/buffer.hpp"

namespace vyn::cli::tui {

struct Span {
    std::string text;
    Style style;
};

// A line of spans over a line style: each span's style is laid on the line's.
struct Line {
    std::vector<Span> spans;
    Style style;
};

Line plain_line(std::string text, Style style = {});
std::size_t line_width(const Line& line);

struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Percentage } kind = Kind::Length;
    std::uint16_t value = 0;
};
inline Constraint length(std::uint16_t n) {
    return {Constraint::Kind::Length, n};
}
inline Constraint min_length(std::uint16_t n) {
    return {Constraint::Kind::Min, n};
}
inline Constraint percentage(std::uint16_t p) {
    return {Constraint::Kind::Percentage, p};
}

enum class Direction : std::uint8_t { Vertical, Horizontal };

// One rectangle per constraint, in order, tiling `area` along the direction.
// Lengths and percentages get their share first (earlier ones win when the
// area is too small); the minimum entries share what is left, never below
// their minimum while room remains. Without a minimum entry the last one
// takes what the others leave.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints);

// Draws one line in the row from `x`, at most `width` cells.
void render_line(const Line& line, std::uint16_t x, std::uint16_t y, std::uint16_t width, Buffer& buf);

// Four borders with the title on the top one; answers the inside.
Rect render_block(std::string_view title, Rect area, Buffer& buf);

// One line per entry. With a selection, the first entry shown is chosen so
// that the selected one is in view.
void render_list(std::span<const Line> entries, std::optional<std::size_t> selected, Rect area, Buffer& buf);

// Lines top to bottom; with `wrap`, a line longer than the area breaks at its
// last space that fits (a word longer than the area breaks where it must),
// and the spaces at the start of each continuation are dropped.
void render_paragraph(std::span<const Line> lines, bool wrap, Rect area, Buffer& buf);

}  // namespace vyn::cli::tui
