#pragma once
// The line a person is typing at a hosted prompt. Keys typed through `vyn rc`,
// a handed terminal or any other controller go into the line the session's
// program reads; while it holds any of them it is the person's, and a message
// is not typed into it (nor before or after their text): it waits in the
// spool until the person enters or clears the line.
//
// The broker follows the person's keys: printable text, the erase keys
// (Backspace, Ctrl-W, Ctrl-U) that take it out again, Ctrl-C that drops the
// line, and Enter, which hands the line to the program. A line the person
// entered may go on (an open block, a continuation prompt), so after a
// non-empty Enter the line is the person's until the program shows its prompt
// again, which the adapter's prompt report says by rewriting the endpoint's
// `.idle` marker. Keys whose effect on the line cannot be told from them
// (cursor moves, history, completion) leave it the person's until Enter or
// Ctrl-C. Keys typed while a line the person entered is with a program that
// reads keys itself (a full-screen program) are that program's, not the line's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::broker {

// What the person's keys left in the line, followed byte by byte.
class LineKeys {
  public:
    // The bytes of one input, as the person typed them.
    void feed(std::string_view bytes);
    // The line holds keys of the person's: text, a paste or an escape
    // sequence under way, or keys whose effect is not known.
    bool holds() const;
    // The person entered a non-empty line, and the program has not asked for
    // a line since (`prompt_shown`).
    bool entered() const { return entered_; }
    // How many non-empty lines the person has entered.
    std::uint64_t enters() const { return enters_; }
    void prompt_shown() { entered_ = false; }

  private:
    void take(unsigned char c);
    void erase_char();
    void erase_word();

    enum class Escape { None, Start, Csi, Ss3 };
    Escape escape_ = Escape::None;
    std::string csi_;
    std::string text_;
    bool unknown_ = false;
    bool paste_ = false;
    bool entered_ = false;
    std::uint64_t enters_ = 0;
};

// One session's person's line, shared by every path the person's keys take
// and by the lane that types messages.
class PersonLine {
  public:
    // The endpoint and the marker its program's prompt report rewrites each
    // time the prompt shows; set once, before the session is shared.
    void watch_prompt(std::string endpoint, std::filesystem::path marker);
    const std::string& endpoint() const { return endpoint_; }

    // The person's bytes: noted, then written by `write` (typed, or held while
    // a message is typed) under the same lock, so a message that takes the
    // line after them finds them noted and one that took it before holds them.
    // `reads_keys` says whether the program reads keys itself; it is asked
    // only for keys that come while a line the person entered is with it.
    // True when the line turned free while a message waits for it.
    bool typed(std::string_view bytes, const std::function<bool()>& reads_keys,
               const std::function<void()>& write);

    // Whether a message may be typed into the line now. A refusal notes that
    // one waits, so the keys that free the line say so.
    bool claim();
    // The line holds the person's keys, looked at without claiming it.
    bool held();
    // The lane left in the line what it could not clear (a line typed in part
    // into a program whose editor may not take the wipe's keys as such): the
    // line is held as a person's is until the program shows its prompt again.
    void left_by_lane();

  private:
    // Drops an entered line the program has since shown its prompt after.
    void look_for_prompt();

    std::mutex mu_;
    LineKeys keys_;
    std::string endpoint_;
    std::optional<std::filesystem::path> marker_;
    // The marker's time when the person last entered a line (-1: there was none).
    std::int64_t entered_at_marker_ = -1;
    bool waiting_ = false;
    // The marker's time when the lane left a line it could not clear.
    std::optional<std::int64_t> lane_left_at_marker_;
};

// Why a message was not typed: the reason its sender's verdict carries.
inline constexpr std::string_view persons_line_reason =
    "a person is typing a line at its prompt; the message waits until that line is entered or cleared";

}  // namespace vyn::broker
