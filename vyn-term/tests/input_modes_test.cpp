// The input modes read off a program's output: wherever the output is cut
// into chunks, the modes come out as from the whole, and what is held of a
// cut sequence stays within its bound.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vyn/term/input_modes.hpp"

namespace vyn::term {
namespace {

using proto::limits::mode_sequence_tail;

// Output of the kinds a program writes: text, mode switches naming one to
// three modes, a full reset, other sequences and lone escapes.
std::string random_output(std::mt19937& rng, int pieces) {
    static const std::vector<std::string> modes{"1000", "1002", "1003", "1006", "2004", "25", "1049", "7"};
    static const std::vector<std::string> others{"ab", "\r\n", "\x1b[2J", "\x1b[1;1H", "\x1b" "c", "\x1bM", "\x1b[?"};
    std::string out;
    for (int i = 0; i < pieces; ++i) {
        if (rng() % 2 == 0) {
            out += others[rng() % others.size()];
            continue;
        }
        out += "\x1b[?";
        const int named = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < named; ++k)
            out += (k ? ";" : "") + modes[rng() % modes.size()];
        out += rng() % 2 ? 'h' : 'l';
    }
    return out;
}

TEST(InputModeScan, ChunksCutAnywhereGiveTheModesOfTheWhole) {
    std::mt19937 rng(20261229);
    for (int round = 0; round < 2000; ++round) {
        const std::string output = random_output(rng, 1 + static_cast<int>(rng() % 12));
        InputModeScan whole;
        (void)whole.feed(output);
        InputModeScan cut;
        for (std::size_t at = 0; at < output.size();) {
            const std::size_t n = 1 + rng() % 7;
            (void)cut.feed(std::string_view(output).substr(at, n));
            ASSERT_LE(cut.tail().size(), mode_sequence_tail);
            at += n;
        }
        ASSERT_EQ(cut.modes(), whole.modes()) << output;
        ASSERT_EQ(cut.tail(), whole.tail()) << output;
    }
}

// Where a chunk's standing switch of paste off ends, in that chunk's bytes,
// however the chunks cut it; none where the program asked for paste again or
// never switched it.
TEST(InputModeScan, TheLastSwitchOfPasteOffIsFoundWhereItEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::optional<std::size_t>> offs;
    };
    const std::vector<Case> cases{
        {"text after the switch", {"$ \x1b[?2004l\r\n1\r\n2"}, {10}},
        {"at the end", {"ls\x1b[?2004l"}, {10}},
        {"a full reset", {"a\x1b" "cb"}, {3}},
        {"among other modes", {"\x1b[?1000;2004lx"}, {13}},
        {"cut across chunks", {"x\x1b[?20", "04lrun"}, {std::nullopt, 3}},
        {"cut at its escape", {"x\x1b", "[?2004lrun"}, {std::nullopt, 7}},
        {"off twice", {"\x1b[?2004la\x1b[?2004hb\x1b[?2004lc"}, {26}},
        {"asked again", {"\x1b[?2004lrun\x1b[?2004h"}, {std::nullopt}},
        {"asked again in the next chunk", {"\x1b[?2004l", "\x1b[?2004h"}, {8, std::nullopt}},
        {"other modes only", {"\x1b[?1000l\x1b[?20045l"}, {std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputModeScan scan;
        for (std::size_t k = 0; k < c.chunks.size(); ++k)
            EXPECT_EQ(scan.feed(c.chunks[k]), c.offs[k]) << "chunk " << k;
    }
}

// A sequence cut with more of it held than the bound is dropped, one cut
// within the bound is applied, and what follows is read either way.
TEST(InputModeScan, ACutSequenceIsHeldUpToItsBoundAndNoFurther) {
    for (std::size_t zeros = 0; zeros < mode_sequence_tail + 8; ++zeros) {
        const std::string sequence = "\x1b[?" + std::string(zeros, '0') + "1006h";
        const std::string output = "x" + sequence + "\x1b[?2004h";
        for (std::size_t cut = 1; cut < 1 + sequence.size(); ++cut) {
            InputModeScan scan;
            (void)scan.feed(std::string_view(output).substr(0, cut));
            const std::size_t held = cut - 1;
            EXPECT_LE(scan.tail().size(), mode_sequence_tail);
            (void)scan.feed(std::string_view(output).substr(cut));
            SCOPED_TRACE(testing::Message() << zeros << " zeros, cut after " << held);
            EXPECT_EQ(scan.modes().mouse_sgr, held <= mode_sequence_tail);
            EXPECT_TRUE(scan.modes().bracketed_paste);
        }
    }
}

}  // namespace
}  // namespace vyn::term
