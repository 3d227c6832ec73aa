// The mouse-mode flags kept from the remote program's output, sequences cut
// across chunks included.
#include <gtest/gtest.h>

#include "vyn/cli/rc/mouse_modes.hpp"

namespace vyn::cli::rc {
namespace {

struct Flags {
    bool tracking;
    bool sgr;
    bool operator==(const Flags&) const = default;
};

Flags flags_after(MouseModes& modes, std::string& tail, const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks)
        track_mouse_modes(modes, tail, chunk);
    return {modes.tracking.load(), modes.sgr.load()};
}

TEST(RcMouseModes, OutputSequencesSwitchTheFlags) {
    struct Case {
        std::vector<std::string> chunks;
        Flags flags;
    };
    const std::vector<Case> cases{
        {{"\x1b[?1000;1006h"}, {true, true}},
        {{"\x1b[?1000;1006h", "x\x1b[?1000ly"}, {false, true}},
        {{"\x1b[?1002h", "\x1b[?1003l"}, {false, false}},
        {{"\x1b[?1049h\x1b[?25l\x1b[2J"}, {false, false}},
        {{"text \x1b[?100", "0h more"}, {true, false}},
        {{"\x1b", "[?1006h"}, {false, true}},
        // Above 65535 the number is held there, which is no mouse mode.
        {{"\x1b[?99999999999999999999999h"}, {false, false}},
        // A cut remainder longer than the tail's cap is dropped.
        {{"\x1b[?" + std::string(40, '1'), "0h\x1b[?1000h"}, {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.front());
        MouseModes modes;
        std::string tail;
        EXPECT_EQ(flags_after(modes, tail, c.chunks), c.flags);
        EXPECT_LE(tail.size(), mouse_mode_tail_max);
    }
}

TEST(RcMouseModes, BracketedPasteIsKeptAndItsSwitchingOffTold) {
    struct Case {
        std::vector<std::string> chunks;
        bool on;
        bool last_switched_off;
    };
    const std::vector<Case> cases{
        {{"\x1b[?2004h"}, true, false},
        {{"\x1b[?2004h$ ls\r\n\x1b[?2004l"}, false, true},
        {{"\x1b[?2004l\x1b[?2004h"}, true, true},
        {{"\x1b[?1000;2004h", "out\x1b[?20", "04l"}, false, true},
        {{"\x1b[?2004l", "more output"}, false, false},
        {{"\x1b[?1049;2004h\x1b[?25l"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.front());
        MouseModes modes;
        std::string tail;
        bool switched_off = false;
        for (const auto& chunk : c.chunks)
            switched_off = track_mouse_modes(modes, tail, chunk);
        EXPECT_EQ(modes.bracketed_paste.load(), c.on);
        EXPECT_EQ(switched_off, c.last_switched_off);
    }
}

TEST(RcMouseModes, ParseGivesModesIncompleteOrNot) {
    using K = DecPrivateMode::Kind;
    const auto parsed = parse_dec_private_mode("\x1b[?1;;70000lrest");
    EXPECT_EQ(parsed.kind, K::Modes);
    EXPECT_EQ(parsed.modes, (std::vector<std::uint16_t>{1, 0, 65535}));
    EXPECT_EQ(parsed.length, 12u);
    EXPECT_FALSE(parsed.set);
    EXPECT_EQ(parse_dec_private_mode("\x1b").kind, K::Incomplete);
    EXPECT_EQ(parse_dec_private_mode("\x1b[").kind, K::Incomplete);
    EXPECT_EQ(parse_dec_private_mode("\x1b[?12").kind, K::Incomplete);
    EXPECT_EQ(parse_dec_private_mode("\x1b[2J").kind, K::NotMode);
    EXPECT_EQ(parse_dec_private_mode("\x1bx").kind, K::NotMode);
    EXPECT_EQ(parse_dec_private_mode("\x1b[?1x").kind, K::NotMode);
}

}  // namespace
}  // namespace vyn::cli::rc
