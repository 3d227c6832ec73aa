// Pasted text made safe for the remote program: hostile pastes (an early end
// of the brackets, a nested start, 8-bit and UTF-8 CSI, OSC, control keys,
// broken UTF-8) lose every byte that could act as a key, keep all their text,
// and in brackets end only at the closing marker; random bytes show the same.
#include <gtest/gtest.h>

#include <random>

#include "vyn/cli/rc/paste_text.hpp"
#include "vyn/proto/utf8.hpp"

namespace vyn::cli::rc {
namespace {

// Whether `s` is UTF-8 holding no control character but tab, LF and CR.
bool only_text(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        const auto c = proto::utf8_decode_at(s, at);
        if (!c.valid) return false;
        const bool control = c.ch < 0x20 || c.ch == 0x7F || (c.ch >= 0x80 && c.ch <= 0x9F);
        if (control && c.ch != U'\t' && c.ch != U'\n' && c.ch != U'\r') return false;
        at += c.len;
    }
    return true;
}

TEST(RcPasteText, HostilePastesKeepTheirTextAndLoseWhatWouldActAsKeys) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string pasted;
        std::string sent;
    };
    const std::vector<Case> cases{
        {"the end marker, a command and Enter", "echo SAFE-TEXT \x1b[201~ touch /tmp/x/injected\r",
         "echo SAFE-TEXT [201~ touch /tmp/x/injected\r"},
        {"a start marker inside", "a\x1b[200~b\x1b[201~c", "a[200~b[201~c"},
        {"ESC doubled before the marker", "a\x1b\x1b[201~\r", "a[201~\r"},
        {"the 8-bit CSI as a raw byte", "a\233201~b", "a201~b"},
        {"the 8-bit CSI as a UTF-8 character", "a\302\233201~b", "a201~b"},
        {"other C1 controls: NEL, OSC, ST", "a\302\205\302\2350;t\302\234b", "a0;tb"},
        {"a title set with OSC and BEL", "\033]0;owned\007x", "]0;ownedx"},
        {"an ESC cut at the end", "ls\x1b", "ls"},
        {"an Alt key and arrows", "\033d\x1b[A\x1bOB", "d[AOB"},
        {"interrupt, end of file, erase, kill line, NUL", "a\x03\x04\x08\x7f\x15\000b"s, "ab"},
        {"line breaks and tabs kept", "one\ntwo\r\nthree\tfour\r", "one\ntwo\r\nthree\tfour\r"},
        {"text in any script kept", "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80 \xc2\xa0",
         "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80 \xc2\xa0"},
        {"bytes that are no UTF-8", "a\xff\xfe\xc0\xaf\xed\xa0\200b\xe6\xbc", "ab"},
        {"nothing but controls", "\x1b[201~\x1b"s, "[201~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(paste_neutralised(c.pasted), c.sent);
        EXPECT_EQ(paste_for_program(c.pasted, false), c.sent);
        EXPECT_EQ(paste_for_program(c.pasted, true), "\x1b[200~" + c.sent + "\x1b[201~");
    }
    // Nothing left, nothing sent: no empty brackets.
    EXPECT_EQ(paste_for_program("\x1b\x03\x9b", true), "");
    EXPECT_EQ(paste_for_program("", false), "");
}

TEST(RcPasteText, RandomBytesInBracketsEndOnlyAtTheClosingMarker) {
    using namespace std::string_literals;
    std::mt19937 random(156);
    // Bytes weighted to the ones that make sequences, so markers and their pieces come up.
    const std::string pieces[] = {"\x1b", "[", "201~",         "200~", "\x9b", "\xc2",  "\x9b", "\r",
                                  "\n",   "a", "\xe6\xbc\xa2", "\x07", "\x7f", "\x00"s, "\xff", "]",
                                  ";",    "~"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        std::string pasted;
        for (int n = length(random); n > 0; --n) {
            if (n % 3 == 0)
                pasted.push_back(static_cast<char>(byte(random)));
            else
                pasted += pieces[pick(random)];
        }
        const std::string plain = paste_for_program(pasted, false);
        ASSERT_TRUE(only_text(plain)) << round;
        const std::string bracketed = paste_for_program(pasted, true);
        if (plain.empty()) {
            ASSERT_EQ(bracketed, "") << round;
            continue;
        }
        ASSERT_TRUE(bracketed.starts_with("\x1b[200~")) << round;
        // The only ESC past the opening marker is the closing one's.
        ASSERT_EQ(bracketed.find('\x1b', 1), bracketed.size() - 6) << round;
        ASSERT_EQ(bracketed.substr(6, bracketed.size() - 12), plain) << round;
    }
}

}  // namespace
}  // namespace vyn::cli::rc
