// What the person types, as the remote-control client forwards it: one key
// thread per `vyn rc` reads the local input, applies the detach prefix
// (Ctrl+B, then d) and hands runs of bytes to the interactive loop. On a
// terminal it reads key, mouse and paste events and encodes each key as an
// xterm would; from a pipe it forwards the bytes as they come.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/rc/console_events.hpp"
#include "vyn/cli/rc/mouse_modes.hpp"
#include "vyn/term/channel.hpp"

namespace vyn::sys {
class WakeEvent;
}

namespace vyn::cli::rc {

// What rc judges itself of the person's typing: its prefix key (Ctrl+B) first,
// and ESC, with which every sequence it decodes begins (keys, mouse, pastes).
inline constexpr std::string_view rc_judged_keys = "\x02\x1b";

// A non-empty run of bytes to send as one input record, or the detach signal.
// A paste holds the text as it was pasted: the loop makes it safe and
// brackets it as the remote program asked, when it sends it.
struct InputItem {
    bool detach = false;
    std::string bytes;
    bool paste = false;
    static InputItem of(std::string bytes) { return InputItem{false, std::move(bytes), false}; }
    static InputItem pasted(std::string text) { return InputItem{false, std::move(text), true}; }
    static InputItem detach_signal() { return InputItem{true, {}, false}; }
    bool operator==(const InputItem&) const = default;
};

using InputSender = term::Sender<InputItem>;
using InputReceiver = term::Receiver<InputItem>;

// The detach prefix: set once Ctrl+B was seen, kept across reads and keys.
struct PrefixState {
    bool armed = false;
};

struct DetachFiltered {
    std::string bytes;  // to send
    bool detach = false;
    bool operator==(const DetachFiltered&) const = default;
};
// Byte by byte: 0x02 arms the prefix; armed, 0x02 sends one 0x02, "d"
// detaches (the rest of the chunk is dropped), any other byte sends 0x02 and itself.
DetachFiltered rc_detach_filter(PrefixState& prefix, std::string_view bytes);

struct Translated {
    enum class Kind { Send, Nothing, Detach } kind = Kind::Nothing;
    std::string bytes;  // Send
    bool operator==(const Translated&) const = default;
};
// The prefix on key events: Ctrl+B arms it (other modifiers allowed); armed,
// "d" without any modifier detaches and Ctrl+B sends one 0x02.
Translated rc_translate_key(PrefixState& prefix, const KeyEvent& key);

// The bytes an xterm sends for the key; empty for a key that sends nothing.
std::string rc_encode_key(const KeyEvent& key);
// The modifier parameter: 1 + Shift + 2 Alt + 4 Control.
unsigned rc_modifier_param(const KeyMods& mods);
std::string rc_csi_letter_key(char letter, unsigned m);
std::string rc_csi_tilde_key(unsigned number, unsigned m);
// F1..F12; empty for any other number.
std::string rc_function_key(unsigned n, unsigned m);

enum class WheelDirection { Up, Down };
std::optional<WheelDirection> rc_wheel_direction(const MouseEvent& event);
// ESC [ < 64|65 ; column+1 ; row+1 M, each number held at 65535.
std::string rc_wheel_sequence(WheelDirection direction, std::uint16_t column, std::uint16_t row);

// "RC_KEYS n=<count> bytes=[<hex> <hex> ...]".
std::string rc_keys_debug_line(std::string_view bytes);

// What the key threads need from outside: where to read, when to stop, the
// clipboard.
struct KeyThreadEnv {
    int fd = 0;
    // Signalled when the rc command is over: the thread then stops reading,
    // so input typed after it (into whatever runs next) is left alone.
    std::shared_ptr<sys::WakeEvent> stop;
    // The right-click paste: the clipboard's text, or none.
    std::function<std::optional<std::string>()> paste_clipboard;
};

// What the person types, read on the interactive loop's own thread: call
// `read` when the input is readable and `flush` once `quiet` has passed with
// nothing more. From a terminal (console) it decodes keys, mouse and pastes;
// from a pipe it passes the bytes on. Either way the detach prefix applies.
class KeyReader {
  public:
    KeyReader(int fd, bool console, std::shared_ptr<MouseModes> modes,
              std::function<std::optional<std::string>()> paste_clipboard);
    int fd() const { return fd_; }
    // Input ended, failed or was detached: nothing more is read.
    bool ended() const { return ended_; }
    // How long the decoder waits for the rest of what it holds; none when it holds nothing.
    std::optional<std::chrono::milliseconds> quiet() const;
    // One read of what is waiting; the items it completes go to `out` (a
    // detach signal last, and then the reader has ended).
    void read(std::vector<InputItem>& out);
    // The input went quiet: what the decoder held goes out.
    void flush(std::vector<InputItem>& out);
    // Bytes read from the input elsewhere (keys the broker handed back), taken
    // as a read would take them.
    void feed(std::string_view bytes, std::vector<InputItem>& out);
    // Nothing is held: no half-read sequence or paste, no prefix key waiting
    // for its command. Only then may another reader take the input over.
    bool settled() const;

  private:
    void take(std::vector<ConsoleEvent> events, std::vector<InputItem>& out);
    int fd_;
    bool console_;
    std::shared_ptr<MouseModes> modes_;
    std::function<std::optional<std::string>()> paste_clipboard_;
    PrefixState prefix_;
    ConsoleDecoder decoder_;
    bool ended_ = false;
};

// Thread bodies. Each ends when its input ends or fails, the loop is gone,
// detach is seen or `stop` is signalled; ending drops the sender, which
// closes the channel.
void rc_pipe_reader(InputSender sender, KeyThreadEnv env);
void rc_console_reader(InputSender sender, std::shared_ptr<MouseModes> modes, KeyThreadEnv env);

// What the console reader does with one event: the item to send, if any.
// Detach ends the thread.
struct ConsoleAction {
    std::optional<InputItem> item;
    bool end = false;
};
ConsoleAction rc_console_event(PrefixState& prefix, const ConsoleEvent& event, const MouseModes& modes,
                               const std::function<std::optional<std::string>()>& paste_clipboard);

}  // namespace vyn::cli::rc
