// What a person's terminal sends, read as events: keys with their modifiers,
// mouse reports, pasted text and focus changes. A terminal sends bytes (xterm
// conventions); `ConsoleDecoder` turns them back into the events they stand
// for, so the remote-control client can treat its prefix key, the mouse and
// pastes apart from plain typing and encode every key afresh for the remote.
//
// The decoder recognises what a terminal may send even when nobody asked for
// it: the remote program's output reaches this terminal unchanged, and with it
// its requests for mouse reports, bracketed paste and application cursor keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyn::cli::rc {

enum class KeyCode : std::uint8_t {
    Char,
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,
    Delete,
    Insert,
    F,  // with its number in `f`
    Esc,
    Null,  // a key that sends nothing (lone modifiers, media keys, ...)
};

struct KeyMods {
    bool shift = false;
    bool alt = false;
    bool control = false;
    bool operator==(const KeyMods&) const = default;
    bool none() const { return !shift && !alt && !control; }
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code = KeyCode::Null;
    char32_t ch = 0;     // Char
    std::uint8_t f = 0;  // F
    KeyMods mods;
    KeyKind kind = KeyKind::Press;
    bool operator==(const KeyEvent&) const = default;
};

KeyEvent key_char(char32_t ch, KeyMods mods = {});
KeyEvent key_of(KeyCode code, KeyMods mods = {});
KeyEvent key_f(std::uint8_t n, KeyMods mods = {});

enum class MouseKind : std::uint8_t { Down, Up, Drag, Moved, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };

struct MouseEvent {
    MouseKind kind = MouseKind::Moved;
    MouseButton button = MouseButton::None;
    std::uint16_t column = 0;  // 0-based
    std::uint16_t row = 0;     // 0-based
    KeyMods mods;
    bool operator==(const MouseEvent&) const = default;
};

struct PasteEvent {
    std::string text;
    bool operator==(const PasteEvent&) const = default;
};

struct FocusEvent {
    bool gained = false;
    bool operator==(const FocusEvent&) const = default;
};

using ConsoleEvent = std::variant<KeyEvent, MouseEvent, PasteEvent, FocusEvent>;

// How long the input must stay quiet before a lone ESC counts as the Esc key
// rather than the start of a sequence.
inline constexpr int console_escape_quiet_ms = 25;
// The most pasted bytes held before they are handed over as one event.
inline constexpr std::size_t console_paste_hold_max = 1u << 20;

class ConsoleDecoder {
  public:
    // The events that the bytes so far complete, in order.
    std::vector<ConsoleEvent> feed(std::string_view bytes);
    // True while bytes wait for more to tell what they are.
    bool pending() const { return !held_.empty() || in_paste_; }
    // True inside a bracketed paste (which may go quiet for longer than a key).
    bool in_paste() const { return in_paste_; }
    // The input went quiet: a lone ESC is the Esc key, the start of a cut
    // sequence its own keys, and an unfinished paste the text it holds.
    std::vector<ConsoleEvent> flush();

  private:
    void drain(std::vector<ConsoleEvent>& out, bool quiet);
    std::string held_;
    bool in_paste_ = false;
    std::string paste_;
};

}  // namespace vyn::cli::rc
