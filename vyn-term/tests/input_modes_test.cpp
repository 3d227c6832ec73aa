// The input modes read off a program's output: wherever the output is cut
// into chunks, the modes come out as from the whole, and what is held of a
// cut sequence stays within its bound.
#include <gtest/gtest.h>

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
