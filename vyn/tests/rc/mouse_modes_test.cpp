// The mouse-mode flags kept from the remote program's output, sequences cut
// across chunks included.
#include <gtest/gtest.h>

#include <optional>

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

// The last chunk's offset just past the switch that turned paste off, where a
// client that keeps it on says so again: never after the text that follows.
TEST(RcMouseModes, BracketedPasteIsKeptAndItsSwitchingOffTold) {
    struct Case {
        std::vector<std::string> chunks;
        bool on;
        std::optional<std::size_t> off_end;
    };
    const std::vector<Case> cases{
        {{"\x1b[?2004h"}, true, std::nullopt},
        {{"\x1b[?2004h$ ls\r\n\x1b[?2004l"}, false, 22},
        // Switched on again by the program itself: nothing to undo.
        {{"\x1b[?2004l\x1b[?2004h"}, true, std::nullopt},
        // The switch and the program's text after it in one chunk.
        {{"\x1b[?2004l1\r\n2\r\n"}, false, 8},
        // A switch cut across chunks ends in the last one.
        {{"\x1b[?1000;2004h", "out\x1b[?20", "04lnext"}, false, 3},
        {{"\x1b[?2004l", "more output"}, false, std::nullopt},
        {{"\x1b[?1049;2004h\x1b[?25l"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.front());
        MouseModes modes;
        std::string tail;
        std::optional<std::size_t> off_end;
        for (const auto& chunk : c.chunks)
            off_end = track_mouse_modes(modes, tail, chunk);
        EXPECT_EQ(modes.bracketed_paste.load(), c.on);
        EXPECT_EQ(off_end, c.off_end);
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
