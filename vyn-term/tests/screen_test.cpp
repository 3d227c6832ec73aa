#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/term/screen.hpp"

namespace vyn::term {
namespace {

TEST(Screen, TracksTheCursorThroughKnownOutput) {
    struct Case {
        const char* output;
        CursorPos cursor;
    };
    const Case cases[] = {
        {"", {0, 0}},
        {"hello", {0, 5}},
        {"hello\r\nworld!", {1, 6}},
        {"\x1b[5;10H", {4, 9}},
        {"\x1b[5;10Habc\x1b[2D", {4, 10}},
        {"a\x1b[999;999H", {23, 79}},
        {"\xc3\xa9t\xc3\xa9", {0, 3}},  // UTF-8 counts characters
        {"\xe4\xb8\xad", {0, 2}},       // a wide character takes two cells
        {"x\x1b"
         "7\x1b[10;10H\x1b"
         "8",
         {0, 1}},  // save and restore
    };
    for (const auto& c : cases) {
        Screen screen(24, 80);
        screen.feed(c.output);
        EXPECT_EQ(screen.cursor(), c.cursor) << "output: " << c.output;
    }
}

TEST(Screen, KeepsTextAndDropsItsOwnRepliesToQueries) {
    Screen screen(5, 20);
    // Device status and attribute queries would make a full emulator answer;
    // the model must neither answer nor put anything on the screen for them.
    screen.feed("one\x1b[6n\x1b[c\r\ntwo");
    EXPECT_EQ(screen.row_text(0), "one");
    EXPECT_EQ(screen.row_text(1), "two");
    EXPECT_EQ(screen.cursor(), (CursorPos{1, 3}));
}

// A row's used cells run to its last non-blank one, a wide character taking
// two: a line editor's wrapped row is full to the margin by them.
TEST(Screen, RowCellsCountToTheLastNonBlankCell) {
    Screen screen(4, 10);
    screen.feed("ab  \r\n\xe6\x97\xa5\xe6\x9c\xac x\r\n\r\n0123456789");
    EXPECT_EQ(screen.row_cells(0), 2);
    EXPECT_EQ(screen.row_cells(1), 6);
    EXPECT_EQ(screen.row_cells(2), 0);
    EXPECT_EQ(screen.row_cells(3), 10);
}

TEST(Screen, ResizeChangesTheGridAndKeepsTheCursorInside) {
    Screen screen(24, 80);
    screen.feed("\x1b[20;70Hx");
    screen.resize(10, 40);
    EXPECT_EQ(screen.rows(), 10);
    EXPECT_EQ(screen.cols(), 40);
    auto cur = screen.cursor();
    EXPECT_LT(cur.row, 10);
    EXPECT_LT(cur.col, 40);
}

// The alternate screen is made only when a program first sets a private
// mode, so the switch must work however its sequence is cut across reads,
// after a resize made before any output, and leave the main screen intact.
TEST(Screen, TheAlternateScreenWorksHoweverItsSwitchArrives) {
    const std::vector<std::vector<std::string>> cuts = {
        {"\x1b[?1049h"},
        {"\x1b", "[?1049h"},
        {"\x1b[", "?1049h"},
        {"\x1b[?10", "49h"},
        {"\x1b[?25l\x1b[?1049h"},
        {"\x1b[?1", "049h"},
        {"\x1b[?1049", "h"},
        // The modes a shell's prompt sets first do not make it; the switch after them still does.
        {"\x1b[?2004h\x1b[?1h", "\x1b[?1049h"},
        {"\x1b[?2004h", "\x1b[?1047h"},
    };
    for (const auto& pieces : cuts) {
        Screen screen(24, 80);
        screen.resize(10, 40);
        screen.feed("main text\r\n");
        for (const auto& piece : pieces)
            screen.feed(piece);
        EXPECT_TRUE(screen.alt_screen()) << pieces.front();
        screen.feed("\x1b[Halt text");
        EXPECT_EQ(screen.row_text(0), "alt text") << pieces.front();
        screen.feed("\x1b[?1049l");
        EXPECT_FALSE(screen.alt_screen());
        EXPECT_EQ(screen.row_text(0), "main text") << pieces.front();
        EXPECT_EQ(screen.rows(), 10);
        EXPECT_EQ(screen.cols(), 40);
    }
    // A screen nothing was written to repaints as blank as one that was fed nothing visible.
    Screen quiet(24, 80), fed(24, 80);
    fed.feed("\x1b[0m");
    EXPECT_EQ(quiet.render(), fed.render());
    EXPECT_EQ(quiet.cursor(), (CursorPos{0, 0}));
}

// A repaint drawn on a fresh model of the same size must reproduce what the
// session shows: characters, colours, attributes, wide characters, the
// cursor and its visibility.
TEST(Screen, RepaintReproducesTheVisibleScreenOnAFreshModel) {
    const char* outputs[] = {
        "plain text\r\nsecond line",
        "\x1b[1;31mbold red\x1b[0m normal \x1b[4;44munder blue bg\x1b[0m",
        "\x1b[38;5;208m256-colour\x1b[38;2;10;20;30m truecolour\x1b[48;2;1;2;3m bg\x1b[0m",
        "\x1b[7mreverse\x1b[27m \x1b[3mitalic\x1b[9m strike\x1b[0m \x1b[5mblink",
        "wide: \xe4\xb8\xad\xe6\x96\x87 and combining e\xcc\x81",
        "\x1b[10;30Hmiddle\x1b[24;75Hcorner\x1b[3;3H",
        "\x1b[?25lhidden cursor",
        "\x1b[?1049halt screen text\x1b[5;5H",
        "\x1b[44m\x1b[2Jblue cleared screen\x1b[0m",
        "line\r\n\x1b[42m   \x1b[0m\r\ntrailing coloured blanks",
    };
    for (const char* output : outputs) {
        for (auto [rows, cols] : {std::pair<std::uint16_t, std::uint16_t>{24, 80}, {7, 33}}) {
            Screen session(rows, cols);
            session.feed(output);
            Screen viewer(rows, cols);
            viewer.feed("stale \x1b[1;33mjunk\x1b[12;12H");  // whatever the viewer showed before
            viewer.feed(session.render());
            EXPECT_TRUE(viewer.same_visible_screen(session))
                << "output: " << output << " size " << rows << "x" << cols;
            EXPECT_EQ(viewer.alt_screen(), session.alt_screen());
        }
    }
}

TEST(Screen, KnowsBracketedPasteAndItsRepaintCarriesIt) {
    struct Case {
        std::vector<std::string> chunks;
        bool on;
    };
    const std::vector<Case> cases{
        {{""}, false},
        {{"\x1b[?2004h"}, true},
        {{"\x1b[?2004h$ ls\r\n\x1b[?2004l"}, false},
        // Named with other modes, first or not.
        {{"\x1b[?1;2004;1006h"}, true},
        {{"\x1b[?2004;1000h", "\x1b[?1000;2004l"}, false},
        // Cut anywhere across chunks.
        {{"$ \x1b", "[?20", "04", "h"}, true},
        {{"\x1b[?2004h", "\x1b[", "?2004l"}, false},
        {{"\x1b[?2004", ""}, false},  // not finished yet
        // A reset of the terminal clears it; other modes and numbers do not touch it.
        {{"\x1b[?2004h\033c"}, false},
        {{"\x1b[?2004h\x1b[?20045l\x1b[2004l\x1b[?1049l"}, true},
        {{"\x1b[?2004h", "\x1b[?" + std::string(40, '1') + "l"}, true},
    };
    for (const auto& c : cases) {
        const std::string what = c.chunks.front();
        Screen session(24, 80);
        for (const auto& chunk : c.chunks)
            session.feed(chunk);
        EXPECT_EQ(session.bracketed_paste(), c.on) << what;
        Screen viewer(24, 80);
        viewer.feed(c.on ? "" : "\x1b[?2004h");  // whatever the viewer had before
        viewer.feed(session.render());
        EXPECT_EQ(viewer.bracketed_paste(), c.on) << what;
    }
}

// What a client that no longer sees the output is told of it: the mouse
// modes (any tracking mode, the last switched; the SGR encoding) as named in
// any sequence or cut across chunks, and the start of a sequence the output
// ended in, for the client to finish with the output that follows.
TEST(Screen, KnowsTheMouseModesAndTheSequenceTheOutputEndedIn) {
    struct Case {
        std::vector<std::string> chunks;
        InputModes modes;
        std::string tail;
    };
    const std::vector<Case> cases{
        {{"\x1b[?1000h\x1b[?1006h"}, {false, true, true}, ""},
        {{"\x1b[?1002;1006;2004h"}, {true, true, true}, ""},
        {{"\x1b[?1000h", "\x1b[?1003l"}, {false, false, false}, ""},
        {{"\x1b[?1003;1006h", "$ \x1b" "c"}, {false, false, false}, ""},
        {{"\x1b[?10", "06h"}, {false, false, true}, ""},
        {{"\x1b[?1006h$ \x1b[?10"}, {false, false, true}, "\x1b[?10"},
        {{"\x1b[?1000h\x1b"}, {false, true, false}, "\x1b"},
        {{"\x1b[?" + std::string(40, '1')}, {false, false, false}, ""},
        {{"\x1b[1000h\x1b[?1000x"}, {false, false, false}, ""},
    };
    for (const auto& c : cases) {
        const std::string what = c.chunks.front();
        Screen screen(24, 80);
        for (const auto& chunk : c.chunks)
            screen.feed(chunk);
        EXPECT_EQ(screen.input_modes(), c.modes) << what;
        EXPECT_EQ(screen.mode_tail(), c.tail) << what;
    }
}

TEST(Screen, ComparisonSeesColourAttributeAndCursorDifferences) {
    auto screen_of = [](const char* output) {
        Screen s(5, 20);
        s.feed(output);
        return s;
    };
    auto base = screen_of("ab");
    EXPECT_TRUE(base.same_visible_screen(screen_of("ab")));
    for (const char* differs : {"a\x1b[31mb", "a\x1b[1mb", "a\x1b[38;5;1mb", "ab ", "ac", "ab\x1b[?25l"}) {
        EXPECT_FALSE(base.same_visible_screen(screen_of(differs))) << differs;
    }
}

TEST(Screen, RepaintAfterResizeReproducesTheNewScreen) {
    Screen session(24, 80);
    for (int i = 0; i < 30; ++i)
        session.feed("line " + std::to_string(i) + "\r\n");
    session.resize(12, 50);
    session.feed("after resize");
    Screen viewer(12, 50);
    viewer.feed(session.render());
    EXPECT_TRUE(viewer.same_visible_screen(session));
    EXPECT_EQ(viewer.row_text(viewer.cursor().row), session.row_text(session.cursor().row));
}


// What a program may leave behind when its session falls quiet. After each,
// the same later output goes to a screen that never rested and to one that
// tried to rest at every byte of it: wherever the second rested, the two must
// show the same cells, pens and cursor once the later output has drawn on
// them. The later output reaches what the redraw could miss: a saved cursor,
// insert mode, the right margin, tab stops, the character set, origin mode,
// scrolling and the pen in use.
constexpr std::string_view later_output =
    "\x1b"
    "8S\x1b[1;1HXY\x1b[3;75H0123456789\tT\x1b[6;1Hqqq\x1b[2;1Hab\n\n\nc"
    "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"
    "\x1b[24;1Hend\x1b[1;1H";

struct LeftBehind {
    std::string_view name;
    std::string output;
    bool rests;  // whether the screen may rest once it is all out
    // Whether the later output may restore a cursor it never saved: after the
    // alternate screen the emulator holds the cursor it saved on entering,
    // which the redraw does not carry (the one leak the rest allows).
    bool bare_restore = true;
};

std::vector<LeftBehind> left_behind() {
    return {
        {"a coloured prompt", "\x1b[1;32mroot@h\x1b[0m:~# ", true},
        {"the pen left red and bold", "ok \x1b[1;31mred", true},
        {"a hidden cursor", "text\x1b[?25l", true},
        {"wide and combining characters", "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 ", true},
        {"a full screen that scrolled", [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "line " + std::to_string(i) + "\r\n";
             return s;
         }(), true},
        {"a title and a query", "\x1b]0;title\x07\x1b]2;t\x1b\\\x1b[6n\x1b[c$ ", true},
        {"bracketed paste and mouse modes", "\x1b[?2004h\x1b[?1000;1006h$ ", true},
        {"a scroll region set and reset", "\x1b[5;10r\x1b[r$ ", true},
        {"autowrap off and on", "\x1b[?7l\x1b[?7h$ ", true},
        {"insert mode on and off", "\x1b[4hab\x1b[4l", true},
        {"a region kept through a soft reset", "\x1b[2;5r\x1b[?6h\x1b[!p$ ", false},
        {"a full reset after a region", "\x1b[5;10r\x1b(0\x1b" "c$ ", true},
        {"a saved cursor kept through a full reset", "\x1b[5;5H\x1b" "7\x1b" "c$ ", false},
        {"the alternate screen and back", "main\x1b[?1049halt\x1b[?1049l$ ", true, false},
        {"a scroll region", "\x1b[5;10r\x1b[8;1Hx", false},
        {"a saved cursor", "\x1b[5;5H\x1b" "7x", false},
        {"a saved cursor (CSI s)", "\x1b[5;5H\x1b[sx", false},
        {"the line-drawing set", "\x1b(0q", false},
        {"the line-drawing set in G1, shifted in", "\x1b)0\x0eq", false},
        {"insert mode", "\x1b[4hx", false},
        {"newline mode", "\x1b[20hx", false},
        {"origin mode", "\x1b[3;20r\x1b[?6hx", false},
        {"autowrap off", "\x1b[?7lx", false},
        {"a tab stop set", "\x1b[1;3H\x1bHx", false},
        {"the tab stops cleared", "\x1b[3gx", false},
        {"a double-width line", "\x1b#6x", false},
        {"the alternate screen", "\x1b[?1049halt", false},
        {"a line written to its last column", std::string(80, 'a'), false},
        {"a sequence cut short", "x\x1b[3", false},
        {"a character cut short", "x\xe4\xb8", false},
        {"a title cut short", "x\x1b]0;ti", false},
    };
}

TEST(ScreenRest, ARestedScreenDrawsWhatFollowsAsOneThatNeverRested) {
    for (const auto& c : left_behind()) {
        SCOPED_TRACE(std::string(c.name));
        Screen kept(24, 80);
        kept.feed(c.output);
        Screen whole(24, 80);
        whole.feed(c.output);
        EXPECT_EQ(whole.rest(), c.rests);
        EXPECT_EQ(whole.resting(), c.rests);
        EXPECT_EQ(whole.cursor(), kept.cursor());
        const auto later = c.bare_restore ? later_output : later_output.substr(2);
        kept.feed(later);
        whole.feed(later);
        EXPECT_TRUE(whole.same_visible_screen(kept));
        for (std::uint16_t row = 0; row < 24; ++row) EXPECT_EQ(whole.row_text(row), kept.row_text(row)) << row;

        // Cut at every byte, with a rest tried at each cut.
        Screen cut(24, 80);
        int rests = 0;
        for (char ch : c.output) {
            cut.feed(std::string_view(&ch, 1));
            rests += cut.rest() ? 1 : 0;
        }
        cut.feed(later);
        EXPECT_TRUE(cut.same_visible_screen(kept)) << rests << " rests";
    }
}

TEST(ScreenRest, ARestingScreenRepaintsResizesAndAnswersTheCursorAsBefore) {
    Screen kept(24, 80);
    Screen rested(24, 80);
    const std::string prompt = "\x1b[1;34m~/work\x1b[0m $ \x1b[?2004h";
    kept.feed(prompt);
    rested.feed(prompt);
    ASSERT_TRUE(rested.rest());
    EXPECT_EQ(rested.render(), kept.render());
    EXPECT_TRUE(rested.resting()) << "a repaint rests again";
    EXPECT_TRUE(rested.bracketed_paste());
    EXPECT_EQ(rested.cursor(), kept.cursor());
    rested.resize(12, 40);
    kept.resize(12, 40);
    EXPECT_FALSE(rested.resting());
    EXPECT_TRUE(rested.same_visible_screen(kept));
    EXPECT_EQ(rested.render(), kept.render());
}

}  // namespace
}  // namespace vyn::term
