// The code-entry editor, and the seal-ceremony overlay's rows and bytes.
#include <gtest/gtest.h>

#include "vyn/cli/rc/seal_overlay.hpp"

namespace vyn::cli::rc {
namespace {

using CK = CodeEntry::Kind;

TEST(RcCodeEntry, DigitsUpToTwelveEnterEscAndCtrlC) {
    struct Case {
        std::string text;
        KeyEvent key;
        CodeEntry out;
    };
    const std::vector<Case> cases{
        {"", key_of(KeyCode::Enter), {CK::Continue, ""}},
        {"1", key_of(KeyCode::Enter), {CK::Submit, "1"}},
        {"12", key_of(KeyCode::Backspace), {CK::Continue, "1"}},
        {"", key_of(KeyCode::Backspace), {CK::Continue, ""}},
        {"12345678901", key_char(U'2'), {CK::Continue, "123456789012"}},
        {"123456789012", key_char(U'3'), {CK::Continue, "123456789012"}},
        {"1", key_char(U'a'), {CK::Continue, "1"}},
        {"1", key_char(U' '), {CK::Continue, "1"}},
        {"1", key_char(U'c'), {CK::Continue, "1"}},
        {"1", key_char(U'c', KeyMods{.shift = true, .alt = true, .control = true}), {CK::Cancel, ""}},
        {"1", key_of(KeyCode::Esc), {CK::Cancel, ""}},
        {"1", key_of(KeyCode::Left), {CK::Continue, "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(code_entry_step(c.text, c.key), c.out);
    }
}

TEST(RcSealCodeFeed, ByteChunksAsEditorKeys) {
    struct Case {
        std::string code;
        std::string bytes;
        CodeEntry out;
    };
    const std::vector<Case> cases{
        // A paste: three digits, then Enter submits; what follows is not looked at.
        {"", "123\r456", {CK::Submit, "123"}},
        {"12", "\x1b", {CK::Cancel, ""}},
        {"12", "\x1b[A", {CK::Continue, "12"}},
        {"12", "\x1b[1;5A", {CK::Continue, "12"}},
        {"12", "3\x7f\x08" "9", {CK::Continue, "19"}},
        {"12", "a b\x01", {CK::Continue, "12"}},
        {"12", "\x03" "5", {CK::Cancel, ""}},
        {"", "\n", {CK::Continue, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(seal_code_feed(c.code, c.bytes), c.out);
    }
}

TEST(RcWrapLines, CharacterRunsAtLineFeedsWithControlsMadeHarmless) {
    EXPECT_EQ(wrap_lines("abcdefg\r\n\nxy", 3), (std::vector<std::string>{"abc", "def", "g", "", "xy"}));
    EXPECT_EQ(wrap_lines("abcdefg\n\nxy", 3), wrap_lines("abcdefg\r\n\r\nxy", 3));
    EXPECT_EQ(wrap_lines("\u00e9\u00e9\u00e9", 2), (std::vector<std::string>{"\u00e9\u00e9", "\u00e9"}));
    EXPECT_EQ(wrap_lines("", 0), (std::vector<std::string>{""}));
    // A directive cannot move the cursor or clear the screen it is read on.
    EXPECT_EQ(wrap_lines("a\x1b[2Jb\tc\xff\xc2\x9b", 40),
              (std::vector<std::string>{"a\ufffd[2Jb c\ufffd\ufffd"}));
}

TEST(RcSealOverlay, RowsAreSizedFromTheConsole) {
    EXPECT_EQ(overlay_content_rows(7), 1u);
    EXPECT_EQ(overlay_content_rows(8), 1u);
    EXPECT_EQ(overlay_content_rows(24), 8u);
    EXPECT_EQ(overlay_content_rows(40), 16u);

    // 7 rows: one content line and a five-row overlay.
    OverlayState state;
    state.content = "one\ntwo";
    state.subnet = "lab";
    const std::string clear = seal_overlay_clear(state.content, 7, 80);
    EXPECT_EQ(clear, "\x1b" "7\x1b[1;1H\x1b[2K\x1b[2;1H\x1b[2K\x1b[3;1H\x1b[2K\x1b[4;1H\x1b[2K\x1b[5;1H\x1b[2K\x1b" "8");
}

TEST(RcSealOverlay, DrawsHeaderLinesHintCodeAndStatus) {
    OverlayState state;
    state.content = "ship it";
    state.subnet = "lab";
    state.destination = "bob";
    state.code = "12";
    state.status = "wrong code";
    state.offer_enroll = true;
    EXPECT_EQ(seal_overlay_draw(state, 24, 80),
              "\x1b" "7"
              "\x1b[1;1H\x1b[2K\x1b[7;36m seal ceremony \u2014 sealing for subnet 'lab' to 'bob' \u2014 Enter submits, "
              "Esc cancels \x1b[0m"
              "\x1b[2;1H\x1b[2Kship it"
              "\x1b[3;1H\x1b[2K"
              "\x1b[4;1H\x1b[2K\x1b[7;36m code: 12\u258c \u00b7 E = enroll authenticator + submit \x1b[0m"
              "\x1b[5;1H\x1b[2Kwrong code"
              "\x1b" "8");
    state.enrolling = OverlayEnrollKey{"ab", "hello-kcm-rs256"};
    EXPECT_NE(seal_overlay_draw(state, 24, 80).find(" code: 12\u258c \u00b7 enrolling this node's authenticator on submit "),
              std::string::npos);
}

TEST(RcSealOverlay, ScrollIsClampedAndTheHintCountsRows) {
    OverlayState state;
    state.subnet = "lab";
    for (int i = 0; i < 100; ++i)
        state.content += "line" + std::to_string(i) + (i < 99 ? "\n" : "");
    state.scroll = 90;
    // 40 rows show 16 lines: the scroll stops at 84.
    const std::string drawn = seal_overlay_draw(state, 40, 80);
    EXPECT_NE(drawn.find("\x1b[2;1H\x1b[2Kline84"), std::string::npos);
    EXPECT_NE(drawn.find("\x1b[17;1H\x1b[2Kline99"), std::string::npos);
    EXPECT_NE(drawn.find("\x1b[18;1H\x1b[2K\x1b[7;36m 84 row(s) above \u00b7 0 below \u2014 scroll with the arrow keys "),
              std::string::npos);
    state.scroll = 0;
    EXPECT_NE(seal_overlay_draw(state, 40, 80).find(" 0 row(s) above \u00b7 84 below "), std::string::npos);
}

}  // namespace
}  // namespace vyn::cli::rc
