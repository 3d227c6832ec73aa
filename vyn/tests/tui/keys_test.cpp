// Key presses from raw terminal bytes: the sequences of the keys the picker
// uses, Esc told apart from the start of a sequence, and input that arrives
// cut at any byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/cli/tui/keys.hpp"

namespace vyn::cli::tui::keys_test {
namespace {

std::vector<KeyEvent> decode(std::string_view bytes) {
    KeyDecoder decoder;
    std::vector<KeyEvent> out;
    decoder.feed(bytes, out);
    decoder.expire(out);
    return out;
}

KeyEvent ctrl(char32_t ch) {
    return char_key(ch, true);
}

TEST(KeyDecoder, SequencesAndControlBytes) {
    struct Case {
        std::string bytes;
        std::vector<KeyEvent> want;
    };
    KeyEvent ctrl_up = code_key(KeyCode::Up);
    ctrl_up.ctrl = true;
    const std::vector<Case> cases = {
        {"\x1b[A\x1b[B\x1b[C\x1b[D",
         {code_key(KeyCode::Up), code_key(KeyCode::Down), code_key(KeyCode::Right), code_key(KeyCode::Left)}},
        {"\x1bOA\x1bOD", {code_key(KeyCode::Up), code_key(KeyCode::Left)}},
        {"\x1b[1;5A", {ctrl_up}},
        {"\x1b[3~\x1b[5~", {code_key(KeyCode::Delete), code_key(KeyCode::PageUp)}},
        {"\r\n\x7f\x08\t",
         {code_key(KeyCode::Enter), code_key(KeyCode::Enter), code_key(KeyCode::Backspace),
          code_key(KeyCode::Backspace), code_key(KeyCode::Tab)}},
        // Ctrl+C arrives as a byte (raw mode keeps signals off): the letter with Ctrl.
        {"\x03\x01", {ctrl(U'c'), ctrl(U'a')}},
        {"/nx", {char_key(U'/'), char_key(U'n'), char_key(U'x')}},
        {"\xe6\x97\xa5", {char_key(U'\u65e5')}},
        // Esc followed by a sequence is Esc, then that key.
        {"\x1b\x1b[B", {code_key(KeyCode::Esc), code_key(KeyCode::Down)}},
        {"\x1bq", {code_key(KeyCode::Esc), char_key(U'q')}},
        // A lone Esc is known only when nothing follows.
        {"\x1b", {code_key(KeyCode::Esc)}},
        {"\xff", {char_key(U'\uFFFD')}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(KeyDecoder, InputCutAtAnyByteDecodesTheSame) {
    const std::string bytes = "a\x1b[B\xe6\x97\xa5\x1b[1;5C/";
    const auto whole = decode(bytes);
    ASSERT_EQ(whole.size(), 5u);
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        KeyDecoder decoder;
        std::vector<KeyEvent> out;
        decoder.feed(std::string_view(bytes).substr(0, cut), out);
        decoder.feed(std::string_view(bytes).substr(cut), out);
        EXPECT_FALSE(decoder.pending()) << cut;
        EXPECT_EQ(out, whole) << cut;
    }
}

TEST(KeyDecoder, AHeldSequenceWaitsForItsRestOrExpires) {
    KeyDecoder decoder;
    std::vector<KeyEvent> out;
    decoder.feed("\x1b[", out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(decoder.pending());
    decoder.expire(out);
    // Esc, then the bracket typed after it.
    EXPECT_EQ(out, (std::vector<KeyEvent>{code_key(KeyCode::Esc), char_key(U'[')}));
    EXPECT_FALSE(decoder.pending());
    out.clear();
    decoder.feed("\xe6\x97", out);  // a character cut short, never finished
    decoder.expire(out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vyn::cli::tui::keys_test
