// The cell grid and its widgets as text, and the bytes a frame sends: wide
// and control characters, word wrap, a list that scrolls to its selection,
// the layout's shares, and a difference that writes only the changed cells.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vyn/cli/tui/buffer.hpp"
#include "vyn/cli/tui/frame_diff.hpp"
#include "vyn/cli/tui/widgets.hpp"

namespace vyn::cli::tui::render_test {
namespace {

TEST(TuiBuffer, WideCharactersTakeTwoCellsAndControlsAreNeutralised) {
    Buffer buf(Rect{0, 0, 6, 2});
    EXPECT_EQ(buf.set_string(0, 0, "a\u65e5b", {}, 6), 4);
    EXPECT_EQ(buf.row_text(0), "a\u65e5b  ");
    // A wide character that would straddle the edge is left out whole.
    EXPECT_EQ(buf.set_string(4, 1, "x\u65e5", {}, 6), 5);
    EXPECT_EQ(buf.row_text(1), "    x ");
    // Escape sequences in text from outside reach the screen as U+FFFD.
    Buffer evil(Rect{0, 0, 8, 1});
    evil.set_string(0, 0, "a\x1b[2Jb\x07", {}, 8);
    EXPECT_EQ(evil.row_text(0), "a\uFFFD[2Jb\uFFFD ");
    EXPECT_EQ(text_width("e\u0301\u65e5"), 3u);  // a combining mark takes no cell
}

TEST(TuiWidgets, ParagraphWrapsAtWordsAndDropsLeadingSpaces) {
    Buffer buf(Rect{0, 0, 10, 4});
    std::vector<Line> lines{plain_line("status: a long   description")};
    render_paragraph(lines, true, buf.area(), buf);
    EXPECT_EQ(buf.text(), "status: a\nlong\ndescriptio\nn");
}

TEST(TuiWidgets, ListScrollsToKeepTheSelectionInView) {
    std::vector<Line> entries;
    for (int i = 0; i < 6; ++i)
        entries.push_back(plain_line("e" + std::to_string(i)));
    Buffer top(Rect{0, 0, 3, 3});
    render_list(entries, 2, top.area(), top);
    EXPECT_EQ(top.text(), "e0\ne1\ne2");
    Buffer scrolled(Rect{0, 0, 3, 3});
    render_list(entries, 5, scrolled.area(), scrolled);
    EXPECT_EQ(scrolled.text(), "e3\ne4\ne5");
}

TEST(TuiWidgets, BlockAndLayoutShares) {
    Buffer buf(Rect{0, 0, 8, 3});
    const Rect inside = render_block("Title!!!", buf.area(), buf);
    EXPECT_EQ(inside, (Rect{1, 1, 6, 1}));
    EXPECT_EQ(buf.text(),
              "\u250cTitle!\u2510\n\u2502      \u2502\n\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2518");

    const std::array rows{length(1), min_length(1), length(1)};
    EXPECT_EQ(split(Rect{0, 0, 10, 10}, Direction::Vertical, rows),
              (std::vector<Rect>{{0, 0, 10, 1}, {0, 1, 10, 8}, {0, 9, 10, 1}}));
    // Too small: the minimum keeps its row, the later fixed length gives way.
    EXPECT_EQ(split(Rect{0, 0, 10, 2}, Direction::Vertical, rows),
              (std::vector<Rect>{{0, 0, 10, 1}, {0, 1, 10, 1}, {0, 2, 10, 0}}));
    const std::array halves{percentage(50), percentage(50)};
    EXPECT_EQ(split(Rect{0, 0, 9, 1}, Direction::Horizontal, halves),
              (std::vector<Rect>{{0, 0, 4, 1}, {4, 0, 5, 1}}));
}

TEST(TuiFrameDiff, SendsOnlyWhatChanged) {
    Buffer first(Rect{0, 0, 4, 2});
    first.set_string(0, 0, "ab", {}, 4);
    const std::string whole = frame_diff(nullptr, first);
    EXPECT_TRUE(whole.starts_with("\x1b[0m\x1b[2J")) << whole;

    Buffer second = first;
    second.set_string(1, 1, "Z", fg(NamedColor::Green, mod_bold), 1);
    EXPECT_EQ(frame_diff(&first, second), "\x1b[2;2H\x1b[0;1;32mZ\x1b[0m");
    EXPECT_EQ(frame_diff(&second, second), "");

    Buffer orange = first;
    orange.set_string(0, 0, "a", Style{Color::rgb(255, 176, 0), 0}, 1);
    EXPECT_EQ(frame_diff(&first, orange), "\x1b[1;1H\x1b[0;38;2;255;176;0ma\x1b[0m");

    // Another size repaints everything.
    Buffer wider(Rect{0, 0, 5, 2});
    EXPECT_TRUE(frame_diff(&first, wider).starts_with("\x1b[0m\x1b[2J"));
}

}  // namespace
}  // namespace vyn::cli::tui::render_test
