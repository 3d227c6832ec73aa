#include <gtest/gtest.h>

#include <string>

#include "vyn/broker/session/line_shot.hpp"
#include "vyn/term/screen.hpp"

namespace vyn::broker {
namespace {

struct ShotRig {
    term::Screen screen{24, 80};
    LineShots shots;
    // Output as the publisher draws it: a shot asked is taken first.
    void draw(std::string_view bytes) {
        line_shot_take(shots, screen);
        screen.feed(bytes);
    }
    void ask(std::uint64_t shot, bool at_prompt) { shots.asked.store(shot << 1 | (at_prompt ? 1 : 0)); }
    LineSight look(std::uint64_t shot) {
        LineSight sight;
        line_shot_sight(shots, screen, shot, sight);
        return sight;
    }
};

// The screen is as at the line's first key only when every character and
// the cursor are back where they were, whatever was drawn between; a shot
// asked and not yet taken is the screen as it still is.
TEST(LineShot, TheScreenIsAsAtTheFirstKeyOnlyWhenAllOfItIsBack) {
    ShotRig rig;
    rig.draw("earlier\r\n$ ");
    rig.ask(1, true);
    EXPECT_TRUE(rig.look(1).as_at_shot) << "nothing drawn since the key";
    rig.draw("ab");
    EXPECT_FALSE(rig.look(1).as_at_shot);
    rig.draw("\b \b\b \b");
    EXPECT_TRUE(rig.look(1).as_at_shot);
    EXPECT_FALSE(rig.look(2).as_at_shot) << "another line's shot";
    // Drawn elsewhere than at the cursor (a frame's input box), then taken out.
    rig.draw("\0337\x1b[10;5HHALF\0338");
    EXPECT_FALSE(rig.look(1).as_at_shot);
    rig.draw("\0337\x1b[10;5H    \0338");
    EXPECT_TRUE(rig.look(1).as_at_shot);
    // The cursor alone moved, or hidden: not as it was.
    rig.draw("\x1b[?25l");
    EXPECT_FALSE(rig.look(1).as_at_shot);
    rig.draw("\x1b[?25h\x1b[D");
    EXPECT_FALSE(rig.look(1).as_at_shot);
}

// A prompt the program drew empty when a person began a line there is known
// again, on any row, only with the cursor shown right after it and nothing
// after it on the screen.
TEST(LineShot, AnEmptyPromptIsKnownOnlyAsItWasDrawnWhenALineBeganThere) {
    ShotRig rig;
    rig.draw("user@host:~$ ");
    rig.ask(1, true);
    rig.draw("less log\r\n");
    struct Case {
        const char* what;
        std::string drawn;
        bool empty;
    };
    const Case cases[] = {
        {"the same prompt on a later row", "\r\nuser@host:~$ ", true},
        {"with typeahead after it", "\r\nuser@host:~$ q", false},
        {"another prompt", "\r\nuser@host:/tmp$ ", false},
        {"the cursor hidden", "\r\nuser@host:~$ \x1b[?25l", false},
        {"a hint row below it", "\r\nuser@host:~$ \0337\r\n  hint\0338", false},
        {"text after the cursor", "\r\nuser@host:~$ ab\x1b[D\x1b[D", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.draw("\x1b[?25h\x1b[2J\x1b[H");
        rig.draw(c.drawn);
        EXPECT_EQ(rig.look(0).at_empty_prompt, c.empty);
    }
    // A line begun while the program worked teaches no prompt.
    ShotRig busy;
    busy.draw("working> ");
    busy.ask(1, false);
    busy.draw("x");
    busy.draw("\r\nworking> ");
    EXPECT_FALSE(busy.look(0).at_empty_prompt);
}

}  // namespace
}  // namespace vyn::broker
