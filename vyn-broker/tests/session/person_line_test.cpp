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
// theirs, and whether it was entered (handed to the program). Any key that
// may put something in the line holds it, even one that looks as if it
// took everything out again: only the screen can show that it did.
TEST(PersonLine, TheKeysTellWhetherTheLineHoldsThePersonsKeys) {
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
        {"erased back to empty, as far as the keys tell", "ab\x7f\x7f", true, false},
        {"killed with Ctrl-U, which an editor may take as text", "echo A\x15", true, false},
        {"a cursor move, then Enter", "echo A\x1b[D\r", false, true},
        {"history recalled", "\x1b[A", true, false},
        {"a wide character", "\xe6\xbc\xa2", true, false},
        {"Ctrl-C drops the line", "echo A\x03", false, false},
        {"Ctrl-C drops an entered one too", "for i in 1; do\r\x03", false, false},
        {"Ctrl-C drops the line after a lone Escape", "echo A\x1b\x03", false, false},
        {"Ctrl-C drops the line in the middle of a sequence", "echo A\x1b[1\x03", false, false},
        {"a pasted line break is text", "\x1b[200~a\rb\x1b[201~", true, false},
        {"an empty paste", "\x1b[200~\x1b[201~", true, false},
        {"a paste under way", "\x1b[200~abc", true, false},
        {"completion", "\t", true, false},
        {"a lone Escape, which a line editor keeps for the next key", "\x1b", true, false},
        {"an Escape, then a key: Meta", "\x1bH", true, false},
        {"an application-mode arrow", "\x1bOA", true, false},
        {"a redraw puts nothing in the line", "\x0c", false, false},
        {"nor does a delete at its end", "\x04", false, false},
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
// and however many keys come, only Enter or Ctrl-C clear them.
TEST(PersonLine, AnyKeysHoldTheLineUntilEnterOrCtrlC) {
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
    LineKeys keys;
    keys.feed(std::string(5'000, 'x'));
    keys.feed(std::string(5'000, '\x7f'));
    keys.feed("\x15");
    EXPECT_TRUE(keys.holds()) << "erases freed a line";
    keys.feed("\r");
    EXPECT_FALSE(keys.holds());
    EXPECT_TRUE(keys.entered());
}

struct LineRig {
    testing::ScratchDir dir;
    std::filesystem::path marker = dir.path() / ".idle";
    PersonLine line;
    int writes = 0;
    LineRig() {
        EXPECT_TRUE(sys::write_file(marker, "", 0600));
        EXPECT_TRUE(sys::touch_at(marker, 1'000'000'000));
        line.watch_prompt("e1", marker);
    }
    bool type(std::string_view keys) {
        return line.typed(keys, [&] { ++writes; });
    }
    // The program's prompt report rewrites the marker; busy, it is gone.
    void prompt(std::int64_t at) {
        EXPECT_TRUE(sys::write_file(marker, "", 0600));
        EXPECT_TRUE(sys::touch_at(marker, at));
    }
    void busy() { EXPECT_TRUE(sys::remove_file(marker)); }
};

// Without a screen to look at, a line the person typed at is theirs until
// their Enter and the program's next prompt, or their Ctrl-C: an erase, a
// kill key, a prompt report or a mode change does not free it. A message
// finds it held and is told so; the key that frees it says so, once; keys
// are written whatever the line holds.
TEST(PersonLine, OnlyAnEnterAndTheNextPromptOrCtrlCFreeALineNoScreenShows) {
    LineRig rig;
    EXPECT_TRUE(rig.line.claim());
    EXPECT_FALSE(rig.type("echo A"));
    EXPECT_FALSE(rig.line.claim());
    EXPECT_TRUE(rig.line.held());
    EXPECT_FALSE(rig.type("\x15"));
    rig.prompt(2'000'000'000);
    EXPECT_FALSE(rig.line.claim()) << "freed by a kill key the program may take as text";
    EXPECT_TRUE(rig.type("\x03"));
    EXPECT_TRUE(rig.line.claim());
    // Nothing waited this time: nobody to wake.
    EXPECT_FALSE(rig.type("abc"));
    EXPECT_FALSE(rig.type("\x03"));

    // An entered line is with the program until its prompt shows again: a
    // continuation is still theirs.
    EXPECT_FALSE(rig.type("for i in 1 2; do\r"));
    EXPECT_FALSE(rig.line.claim()) << "a message joined an open block";
    rig.prompt(3'000'000'000);
    EXPECT_TRUE(rig.line.claim());

    // Keys typed while a command runs, whatever they were to it: theirs.
    EXPECT_FALSE(rig.type("less log\r"));
    rig.busy();
    EXPECT_FALSE(rig.type("q"));
    rig.prompt(4'000'000'000);
    EXPECT_FALSE(rig.line.claim()) << "typeahead freed by the prompt's report";
    EXPECT_FALSE(rig.type("echo B\r"));
    rig.prompt(5'000'000'000);
    EXPECT_TRUE(rig.line.claim());
    EXPECT_EQ(rig.writes, 9);
    EXPECT_EQ(rig.line.endpoint(), "e1");
}

// A fake screen: what a look sees, and how often one looked.
struct FakeScreen {
    LineSight sight;
    std::optional<std::size_t> unread = 0;
    std::uint64_t asked = 0;
    bool asked_at_prompt = false;
    std::uint64_t looked_at_shot = 0;
    int looks = 0;
    LineScreen screen() {
        LineScreen s;
        s.sight = [this](std::uint64_t shot) -> std::optional<LineSight> {
            ++looks;
            looked_at_shot = shot;
            return sight;
        };
        s.shoot = [this](std::uint64_t shot, bool at_prompt) {
            asked = shot;
            asked_at_prompt = at_prompt;
        };
        // Nothing more comes: a look waits out the quiet that says so.
        s.wait = [](std::uint64_t, LineClock::time_point deadline) { std::this_thread::sleep_until(deadline); };
        s.unread = [this] { return unread; };
        return s;
    }
    // The program drew something just now (an answer to the last key).
    void drew() { sight.last_output = LineClock::now(); }
};

// A line begun at a free prompt is free again once the program, at its idle
// prompt and quiet after answering the last key, shows the screen just as it
// was when the first key came, with nothing of the person's left unread;
// keys typed after an Enter once the cursor stands after an empty prompt the
// program drew before. Anything short of that holds it.
TEST(PersonLine, OnlyTheScreenShowingTheLineEmptyAtTheIdlePromptFreesIt) {
    struct Case {
        const char* what;
        bool typeahead;
        bool as_at_shot;
        bool at_empty_prompt;
        std::optional<std::size_t> unread;
        bool answered;
        bool busy;
        std::string keys;
        bool freed;
    };
    const std::vector<Case> cases = {
        {"back as at the first key", false, true, false, 0, true, false, "ab\x7f\x7f", true},
        {"back as at the first key after any key", false, true, false, 0, true, false, "x\x1b[D\x01\x05\x15", true},
        {"the screen changed", false, false, true, 0, true, false, "ab\x7f\x7f", false},
        {"keys unread by the program", false, true, false, 3, true, false, "abc", false},
        {"what is unread cannot be told", false, true, false, std::nullopt, true, false, "abc", false},
        {"the program drew nothing for the keys", false, true, false, 0, false, false, "abc", false},
        {"the program is busy", false, true, false, 0, true, true, "abc", false},
        {"a lone Escape the editor keeps", false, true, false, 0, true, false, "\x1b", false},
        {"a paste under way", false, true, false, 0, true, false, "\x1b[200~ab", false},
        {"typeahead at an empty prompt drawn before", true, false, true, 0, true, false, "q", true},
        {"typeahead, the screen as at some shot", true, true, false, 0, true, false, "q", false},
        {"typeahead unread at the prompt", true, false, true, 4, true, false, "HALF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LineRig rig;
        FakeScreen fake;
        rig.line.watch_screen(fake.screen());
        if (c.typeahead) {
            EXPECT_FALSE(rig.type("less log\r"));
            rig.busy();
            fake.asked = 0;
        }
        EXPECT_FALSE(rig.type(c.keys));
        if (c.typeahead) rig.prompt(2'000'000'000);
        if (c.busy) rig.busy();
        EXPECT_EQ(fake.asked != 0, !c.typeahead) << "a shot asked for typeahead, or none for a line begun free";
        if (!c.typeahead) {
            EXPECT_TRUE(fake.asked_at_prompt);
        }
        fake.sight.as_at_shot = c.as_at_shot;
        fake.sight.at_empty_prompt = c.at_empty_prompt;
        fake.unread = c.unread;
        if (c.answered) fake.drew();
        EXPECT_EQ(rig.line.claim(), c.freed);
        if (!c.typeahead && fake.looks > 0) {
            EXPECT_EQ(fake.looked_at_shot, fake.asked);
        }
        // Whatever the screen showed, Ctrl-C frees the line (out of a paste).
        if (!c.freed) {
            EXPECT_TRUE(rig.type("\x1b[201~\x03"));
            EXPECT_TRUE(rig.line.claim());
        }
    }
}

// A message waiting for a line the screen may show empty is told when the
// screen does: the look after the last key frees it and says so.
TEST(PersonLine, ALookAfterTheLastKeyFreesTheMessageThatWaits) {
    LineRig rig;
    FakeScreen fake;
    rig.line.watch_screen(fake.screen());
    EXPECT_FALSE(rig.type("ab"));
    fake.drew();
    EXPECT_FALSE(rig.line.claim());
    EXPECT_FALSE(rig.type("\x7f\x7f"));
    fake.drew();
    fake.sight.as_at_shot = true;
    const auto due = rig.line.look_due();
    ASSERT_TRUE(due.has_value());
    std::this_thread::sleep_until(*due);
    std::optional<LineClock::time_point> again;
    for (int i = 0; i < 20 && !rig.line.look_freed(again); ++i) {
        ASSERT_TRUE(again.has_value()) << "gave up looking before the quiet";
        std::this_thread::sleep_until(*again);
    }
    EXPECT_TRUE(rig.line.claim());
}

// What a message typed in part left in the line holds it as a person's keys
// do, until the program's next prompt or the person's Ctrl-C, and is told
// apart from their keys.
TEST(PersonLine, ALineTheLaneLeftIsFreedByThePromptOrCtrlC) {
    LineRig rig;
    rig.line.left_by_lane();
    EXPECT_FALSE(rig.line.claim());
    EXPECT_TRUE(rig.line.held_by_lane());
    EXPECT_TRUE(rig.type("\x03"));
    EXPECT_TRUE(rig.line.claim());
    rig.line.left_by_lane();
    EXPECT_FALSE(rig.line.claim());
    rig.prompt(2'000'000'000);
    EXPECT_TRUE(rig.line.claim());
    EXPECT_FALSE(rig.line.held_by_lane());
}

}  // namespace
}  // namespace vyn::broker
