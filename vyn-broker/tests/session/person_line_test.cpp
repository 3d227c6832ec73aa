#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vyn/broker/session/person_line.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::broker {
namespace {

// What a person's keys leave in the line: whether it still holds any of
// theirs, and whether it was entered (handed to the program).
TEST(PersonLine, TheKeysTellWhetherTheLineHoldsThePersonsText) {
    struct Case {
        const char* what;
        std::string keys;
        bool holds;
        bool entered;
    };
    const std::vector<Case> cases = {
        {"nothing typed", "", false, false},
        {"a line begun", "echo A > /tmp/x/u", true, false},
        {"entered", "echo A\r", false, true},
        {"entered with a line feed", "echo A\n", false, true},
        {"an empty Enter hands nothing over", "\r", false, false},
        {"erased back to empty", "ab\x7f\x7f", false, false},
        {"erased a character at a time, UTF-8 whole", "h\xc3\xa9llo\x7f\x7f\x7f\x7f\x7f", false, false},
        {"erased in part", "abc\x08", true, false},
        {"words erased", "ab  cd\x17\x17", false, false},
        {"one word erased of two", "ab cd\x17", true, false},
        {"killed with Ctrl-U", "echo A\x15", false, false},
        {"Ctrl-U after a cursor move keeps what was right of it", "echo A\x1b[D\x15", true, false},
        {"a cursor move, then Enter", "echo A\x1b[D\r", false, true},
        {"history recalled", "\x1b[A", true, false},
        {"Ctrl-C drops the line", "echo A\x03", false, false},
        {"Ctrl-C drops an entered one too", "for i in 1; do\r\x03", false, false},
        {"Ctrl-C drops the line after a lone Escape", "echo A\x1b\x03", false, false},
        {"Ctrl-C drops the line in the middle of a sequence", "echo A\x1b[1\x03", false, false},
        {"a pasted line break is text", "\x1b[200~a\rb\x1b[201~", true, false},
        {"an empty paste", "\x1b[200~\x1b[201~", false, false},
        {"a paste under way", "\x1b[200~abc", true, false},
        {"completion inserts what is not known", "ec\t", true, false},
        {"an escape under way", "\x1b", true, false},
        {"an application-mode arrow", "\x1bOA", true, false},
        {"a redraw changes nothing", "\x0c", false, false},
        {"a delete at the end changes nothing", "ab\x04", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LineKeys keys;
        keys.feed(c.keys);
        EXPECT_EQ(keys.holds(), c.holds);
        EXPECT_EQ(keys.entered(), c.entered);
        // Fed one byte at a time, as keys come one per input, the same.
        LineKeys one;
        for (char ch : c.keys)
            one.feed(std::string_view(&ch, 1));
        EXPECT_EQ(one.holds(), c.holds);
        EXPECT_EQ(one.entered(), c.entered);
    }
}

// Whatever bytes come, Ctrl-C outside a paste leaves nothing of the person's,
// and a line past the followed bound is one whose contents are not known:
// only Enter or Ctrl-C clear it, never an erase.
TEST(PersonLine, AnyKeysStayWithinTheBoundAndCtrlCAlwaysDropsTheLine) {
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        LineKeys keys;
        std::string bytes(random() % 600, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random() % 256);
        keys.feed(bytes);
        // Out of any escape and paste (the first end may only close an
        // escape the bytes left open), then the interrupt.
        keys.feed("\x1b[201~\x1b[201~\x03");
        EXPECT_FALSE(keys.holds()) << round;
        EXPECT_FALSE(keys.entered()) << round;
    }
    const std::string beyond(proto::limits::person_line_tracked_bytes + 1, 'x');
    LineKeys keys;
    keys.feed(beyond);
    EXPECT_TRUE(keys.holds());
    keys.feed(std::string(beyond.size(), '\x7f'));
    keys.feed("\x15");
    EXPECT_TRUE(keys.holds()) << "an erase cleared a line it did not follow";
    keys.feed("\r");
    EXPECT_FALSE(keys.holds());
    EXPECT_TRUE(keys.entered());
    // Just within the bound, the erases are followed to the end.
    LineKeys within;
    within.feed(std::string(proto::limits::person_line_tracked_bytes, 'x'));
    within.feed("\x15");
    EXPECT_FALSE(within.holds());
}

struct LineRig {
    testing::ScratchDir dir;
    std::filesystem::path marker = dir.path() / ".idle";
    PersonLine line;
    int writes = 0;
    bool program_reads_keys = false;
    LineRig() {
        EXPECT_TRUE(sys::write_file(marker, "", 0600));
        EXPECT_TRUE(sys::touch_at(marker, 1'000'000'000));
        line.watch_prompt("e1", marker);
    }
    bool type(std::string_view keys) {
        return line.typed(
            keys, [&] { return program_reads_keys; }, [&] { ++writes; });
    }
    // The program's prompt report rewrites the marker.
    void prompt(std::int64_t at) { EXPECT_TRUE(sys::touch_at(marker, at)); }
};

// A message finds the line the person's while they type, is told it waits,
// and the key that clears the line says so, once; keys are written whatever
// the line holds.
TEST(PersonLine, AClearedLineWakesTheMessageThatWaitsForIt) {
    LineRig rig;
    EXPECT_TRUE(rig.line.claim());
    EXPECT_FALSE(rig.type("echo A"));
    EXPECT_FALSE(rig.line.claim());
    EXPECT_FALSE(rig.type(" more"));
    EXPECT_TRUE(rig.type("\x15"));
    EXPECT_TRUE(rig.line.claim());
    // Nothing waited this time: nobody to wake.
    EXPECT_FALSE(rig.type("abc"));
    EXPECT_FALSE(rig.type("\x03"));
    EXPECT_EQ(rig.writes, 5);
    EXPECT_EQ(rig.line.endpoint(), "e1");
}

// A line the person entered is with the program until its prompt shows again:
// a continuation is still theirs. Keys typed while it runs are the start of
// the next line when the program reads lines, and its own when it reads keys.
TEST(PersonLine, AnEnteredLineIsThePersonsUntilTheProgramsPromptShowsAgain) {
    LineRig rig;
    EXPECT_FALSE(rig.type("for i in 1 2; do\r"));
    EXPECT_FALSE(rig.line.claim()) << "a message joined an open block";
    rig.prompt(2'000'000'000);
    EXPECT_TRUE(rig.line.claim());

    // Typeahead while a command runs reading lines: theirs at the next prompt.
    EXPECT_FALSE(rig.type("sleep 5\r"));
    EXPECT_FALSE(rig.type("echo B"));
    rig.prompt(3'000'000'000);
    EXPECT_FALSE(rig.line.claim()) << "typeahead at the new prompt taken for an empty line";
    EXPECT_TRUE(rig.type("\x15"));

    // Keys a full-screen program read: its own, not the line's.
    EXPECT_FALSE(rig.type("less log\r"));
    rig.program_reads_keys = true;
    EXPECT_FALSE(rig.type("q"));
    rig.program_reads_keys = false;
    rig.prompt(4'000'000'000);
    EXPECT_TRUE(rig.line.claim());
    // At the prompt, keys are the line's whatever the terminal's mode.
    rig.program_reads_keys = true;
    EXPECT_FALSE(rig.type("ab"));
    EXPECT_FALSE(rig.line.claim());
}

// Keys typed after an Enter while the program reads keys are followed: once
// the program's prompt shows, text it draws before the cursor is the
// person's next line, and the keys after it edit that line as any other.
TEST(PersonLine, TypeaheadTheProgramShowsAtItsPromptIsThePersonsLine) {
    LineRig rig;
    LineSight sight;
    sight.row = "front> HALF";
    sight.cursor = LinePos{3, 12};
    sight.cols = 80;
    int looks = 0;
    LineScreen screen;
    screen.sight = [&]() -> std::optional<LineSight> {
        ++looks;
        return sight;
    };
    screen.cursor = [&]() -> std::optional<LinePos> { return sight.cursor; };
    screen.wait = [](std::uint64_t, LineClock::time_point) { ADD_FAILURE() << "waited for a screen that tells"; };
    rig.line.watch_screen(std::move(screen));
    rig.program_reads_keys = true;
    EXPECT_FALSE(rig.type("first\r"));
    EXPECT_FALSE(rig.type("HALF "));
    EXPECT_FALSE(rig.line.claim()) << "taken before the program's prompt";
    EXPECT_EQ(looks, 0) << "looked at the screen while the entered line was with the program";
    rig.prompt(2'000'000'000);
    EXPECT_FALSE(rig.line.claim()) << "typeahead drawn at the prompt taken for an empty line";
    EXPECT_EQ(looks, 1);
    // Now a line at the prompt like any: its erase frees it, and says so.
    EXPECT_TRUE(rig.type("\x15"));
    EXPECT_TRUE(rig.line.claim());
    EXPECT_EQ(looks, 1) << "a line the keys tell about needs no look";
}

// Typeahead longer than what is left of the screen's width wraps onto the
// rows below the prompt: the program shows it before the cursor all the
// same, wherever the wrap falls (at the very margin the cursor stands at the
// next row's start, or on the last character until the next one wraps).
// What only looks like it, text on a row that did not wrap, is not.
TEST(PersonLine, TypeaheadWrappedPastTheScreensWidthIsThePersonsLine) {
    constexpr std::uint16_t cols = 40;
    const std::string prompt = "$ ";
    auto full = [&](const std::string& text) {
        return LineSight::Row{text, static_cast<std::uint16_t>(text.size())};
    };
    struct Case {
        const char* what;
        std::string keys;
        std::vector<LineSight::Row> above;
        std::string row;
        std::uint16_t col;
        bool held;
        std::optional<LinePos> start;
    };
    const std::string margin(cols - prompt.size(), 'a');
    const std::string longer = margin + "bcdef";
    // A blank at the last column: the row's text is cut before it.
    const std::string blank_at_wrap = std::string(cols - prompt.size() - 1, 'c') + " de";
    const std::string two_rows = margin + std::string(cols, 'e') + "xy";
    const std::vector<Case> cases = {
        {"ends at the margin, the cursor at the next row's start",
         margin,
         {{"earlier output", 14}, full(prompt + margin)},
         "",
         0,
         true,
         LinePos{4, 2}},
        {"ends at the margin, the cursor on its last character", margin, {}, prompt + margin, cols - 1, true,
         LinePos{5, 2}},
        {"wrapped once", longer, {full(prompt + margin)}, "bcdef", 5, true, LinePos{4, 2}},
        {"a blank where it wrapped", blank_at_wrap, {{prompt + blank_at_wrap.substr(0, cols - 3), cols - 1}}, "de",
         2, true, LinePos{4, 2}},
        {"wrapped twice", two_rows, {full(prompt + margin), full(std::string(cols, 'e'))}, "xy", 2, true,
         LinePos{3, 2}},
        {"its start scrolled away", two_rows, {}, "xy", 2, true, std::nullopt},
        {"on a row above that did not wrap", "abc", {{prompt + "abc", 5}}, "", 0, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LineRig rig;
        LineSight sight;
        sight.above = c.above;
        sight.row = c.row;
        // At the top row when nothing is above it.
        sight.cursor = LinePos{static_cast<std::uint16_t>(c.above.empty() && !c.start ? 0 : 5), c.col};
        sight.cols = cols;
        LineScreen screen;
        screen.sight = [&]() -> std::optional<LineSight> { return sight; };
        screen.cursor = [&]() -> std::optional<LinePos> { return sight.cursor; };
        // Nothing more comes: the look waits out the quiet that says so.
        screen.wait = [](std::uint64_t, LineClock::time_point deadline) { std::this_thread::sleep_until(deadline); };
        rig.line.watch_screen(std::move(screen));
        rig.program_reads_keys = true;
        EXPECT_FALSE(rig.type("first\r"));
        EXPECT_FALSE(rig.type(c.keys));
        rig.prompt(2'000'000'000);
        EXPECT_EQ(rig.line.claim(), !c.held);
        if (!c.held) continue;
        // Held as a line begun where its text is: once the screen shows the
        // cursor back there and the rest of it empty, the line is free.
        if (!c.start) continue;
        rig.program_reads_keys = false;
        EXPECT_FALSE(rig.type("\x1b[D"));
        sight.cursor = *c.start;
        sight.row = prompt;
        EXPECT_TRUE(rig.line.claim()) << "the line's start was not where its text began";
    }
}

}  // namespace
}  // namespace vyn::broker
