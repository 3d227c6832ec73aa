// The echo search that tells whether a long line reached the program whole,
// over output as line editors and the line discipline write it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vyn/broker/session/line_typing.hpp"

namespace vyn::broker {
namespace {

struct EchoCase {
    const char* what;
    std::string want;
    std::vector<std::string> output;  // as the terminal's reads come
    bool whole;
};

TEST(EchoSearch, FindsAWholeLineThroughWhatALineEditorAddsAndMissesACutOne) {
    const std::string line = "printf %s 'ABCDEFGHIJ KLMNOPQRSTUVWXYZ' > f";
    const std::vector<EchoCase> cases = {
        {"as typed", line, {line}, true},
        {"split over reads", line, {"$ printf %s 'ABC", "DEFGHIJ KLMNOPQ", "RSTUVWXYZ' > f"}, true},
        {"a blank and a return at each margin", line, {"printf %s 'ABCDE \rFGHIJ KLMN \rOPQRSTUVWXYZ' > f"}, true},
        {"a blank of its own at the margin", line, {"printf %s 'ABCDEFGHIJ  \rKLMNOPQRSTUVWXYZ' > f"}, true},
        {"escape sequences and a line break", line,
         {"\x1b[?2004hprintf %s 'ABCDEFG\x1b[K\r\nHIJ KLMNOPQ\x1b]0;title\aRSTUVWXYZ' > f"}, true},
        {"an escape cut between reads", line, {"printf %s 'ABCDEFGHIJ \x1b[", "1;2H", "KLMNOPQRSTUVWXYZ' > f"}, true},
        {"ending in a blank held at the end", "echo hi ", {"$ echo hi "}, true},
        // A line buffer that overflowed keeps the head and the tail: the
        // program echoes those, while the line discipline echoed the lost part
        // on its own before the prompt.
        {"the middle lost", line,
         {"printf %s 'ABCDEFGHIJ KLMNOP", "$ ", "printf %s 'ABCDEFGHIJ KLMQRSTUVWXYZ' > f"}, false},
        {"the tail never came", line, {"printf %s 'ABCDEFGHIJ KLMNOPQRSTUVWXY"}, false},
        {"a byte changed", line, {"printf %s 'ABCDEFGHIJ KLMNOPQRST!VWXYZ' > f"}, false},
        {"a run that repeats, cut by one", std::string(50, 'A') + "B", {std::string(49, 'A') + "B"}, false},
        {"a run that repeats, after a false start", std::string(50, 'A') + "B",
         {std::string(20, 'A') + "x" + std::string(50, 'A') + "B"}, true},
    };
    for (const auto& c : cases) {
        EchoSearch search(c.want);
        for (const auto& read : c.output) search.feed(read);
        EXPECT_EQ(search.found_with_held_blank(), c.whole) << c.what;
    }
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A double-width character that meets the right margin goes to the next row,
// and the line editor fills the column it leaves with a blank (then clears
// the rest of the row), as bash and python's readline do at any width.
TEST(EchoSearch, FollowsTheBlankALineEditorFillsTheMarginWithBeforeAWideCharacter) {
    const std::string kanji = "\xe6\xbc\xa2", emoji = "\xf0\x9f\x98\x80";
    const std::string line = "printf %s '" + repeated(kanji, 40) + "' > f";
    const std::string spaced = "printf %s 'a " + repeated(kanji, 40) + "' > f";
    const std::vector<EchoCase> cases = {
        {"the margin blank and its clear", line,
         {"$ printf %s '" + repeated(kanji, 33) + " \x1b[K" + repeated(kanji, 7) + "' > f"}, true},
        {"the margin blank split from its character", line,
         {"$ printf %s '" + repeated(kanji, 33) + " ", "\x1b[K", repeated(kanji, 7) + "' > f"}, true},
        {"the margin blank, then a return", line,
         {"printf %s '" + repeated(kanji, 33) + " \x1b[K\r" + repeated(kanji, 7) + "' > f"}, true},
        {"four-byte characters", "x" + repeated(emoji, 50),
         {"x" + repeated(emoji, 39) + " \x1b[K" + repeated(emoji, 11)}, true},
        {"the line's own blank, then the margin's", spaced,
         {"printf %s 'a  \x1b[K" + repeated(kanji, 40) + "' > f"}, true},
        {"the line's own blank before a wide character", spaced, {spaced}, true},
        {"a character lost at the margin", line,
         {"printf %s '" + repeated(kanji, 33) + " \x1b[K" + repeated(kanji, 6) + "' > f"}, false},
        {"the line's own blank lost", spaced, {"printf %s 'a" + repeated(kanji, 40) + "' > f"}, false},
        {"a blank before a narrow character is the line's", "printf %s 'ab' > f",
         {"printf %s 'a b' > f"}, false},
    };
    for (const auto& c : cases) {
        EchoSearch search(c.want);
        for (const auto& read : c.output) search.feed(read);
        EXPECT_EQ(search.found_with_held_blank(), c.whole) << c.what;
    }
}

}  // namespace
}  // namespace vyn::broker
