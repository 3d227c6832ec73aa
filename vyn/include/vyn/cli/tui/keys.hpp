// Key presses from the bytes a terminal sends in raw mode: printable UTF-8
// characters, the control bytes (Enter, Backspace, Tab, Ctrl+letter), and the
// CSI and SS3 sequences of the arrow and editing keys. Esc is told apart from
// the start of a sequence by what follows it: a sequence byte, or nothing
// before the caller's short wait runs out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::cli::tui {

enum class KeyCode : std::uint8_t {
    Char,
    Enter,
    Esc,
    Backspace,
    Tab,
    BackTab,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    Function,
    Other,
};

// A terminal reports presses only; the other kinds exist for callers that
// take events from elsewhere.
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Other;
    char32_t ch = 0;  // Char: the character (the letter, for Ctrl+letter)
    bool ctrl = false;
    bool alt = false;
    KeyKind kind = KeyKind::Press;
    bool operator==(const KeyEvent&) const = default;
};

KeyEvent char_key(char32_t ch, bool ctrl = false);
KeyEvent code_key(KeyCode code);

class KeyDecoder {
  public:
    // Decodes what it can of the bytes so far; an incomplete sequence at the
    // end is held for the next call.
    void feed(std::string_view bytes, std::vector<KeyEvent>& out);
    // Whether an incomplete sequence is held: the caller waits briefly for
    // more, then calls expire().
    bool pending() const { return !held_.empty(); }
    // Nothing more came: a lone ESC is Esc; any other partial sequence is dropped.
    void expire(std::vector<KeyEvent>& out);

  private:
    std::string held_;
};

}  // namespace vyn::cli::tui
