// What a translation program types into a session: its key commands, the
// bytes each key name stands for, and the hold buffer that keeps the user's
// own keystrokes back while a translated message is being typed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyn::term {

// One key command read from a translation program's output.
struct KeyCmd {
    // Lost is never parsed: the reader puts it where a line of the program's
    // output could not be read, so the drive it belongs to fails.
    enum class Kind { Key, Text, DelayMs, Commit, Lost } kind = Kind::Text;
    std::string text;            // the key name (Key), the text (Text) or why (Lost)
    std::uint64_t delay_ms = 0;  // DelayMs
    bool commit = false;         // Commit
    bool operator==(const KeyCmd&) const = default;

    static KeyCmd key(std::string name) { return {Kind::Key, std::move(name), 0, false}; }
    static KeyCmd type_text(std::string text) { return {Kind::Text, std::move(text), 0, false}; }
    static KeyCmd delay(std::uint64_t ms) { return {Kind::DelayMs, {}, ms, false}; }
    static KeyCmd commit_mark(bool value) { return {Kind::Commit, {}, 0, value}; }
    static KeyCmd lost(std::string why) { return {Kind::Lost, std::move(why), 0, false}; }
};

// What one command holds of the daemon's memory while it waits to be typed:
// the channel between the program's reader and the worker counts it.
inline std::size_t channel_weight(const KeyCmd& cmd) {
    return sizeof(KeyCmd) + cmd.text.size();
}

// One JSON object, tried in the order {"key"}, {"text"}, {"delay_ms"},
// {"commit"}; other keys are ignored. The error is the line's diagnostic.
std::expected<KeyCmd, std::string> key_cmd_parse(std::string_view line);

// The bytes a key name types, as xterm sends them; nothing for an unknown
// name. Names are case-insensitive; "ctrl+" combines with a letter, one of
// "@[\]^_?", space, or an arrow/home/end key.
std::optional<std::string> translate_key_name(std::string_view name);

// The user's input held back during an injection, one per session lane.
class HoldBuffer {
  public:
    // Starts holding, with nothing held.
    void begin();
    // Holds the bytes while holding (true); otherwise keeps nothing (false).
    bool push(std::string_view bytes);
    // Everything held, or nothing, which also ends holding: the decision to
    // stop holding is taken under the same lock as push, so no keystroke
    // falls between the last take and the end of holding.
    std::optional<std::string> take();
    bool holding() const;

  private:
    mutable std::mutex mutex_;
    std::string bytes_;
    bool holding_ = false;
};

}  // namespace vyn::term
