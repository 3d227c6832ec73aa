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
// Ctrl-C, or until the screen shows the line empty where it began.
//
// Keys typed after an Enter, before the program shows its prompt again, are
// followed too, whatever the terminal's mode and however late the prompt's
// report comes: they are the person's next line (typeahead, an agent's input
// box while it works) or a full-screen program's own keys (`less`, then q).
// The keys cannot tell which, so the screen does, once the prompt shows: text
// the program shows at the cursor is the person's line; text it does not show
// once its output has gone quiet was the program's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::broker {

using LineClock = std::chrono::steady_clock;

// Where on the screen, in cells (0-based).
struct LinePos {
    std::uint16_t row = 0;
    std::uint16_t col = 0;
    bool operator==(const LinePos&) const = default;
};

// What the session's screen shows where the person's line is.
struct LineSight {
    LinePos cursor;
    // The cursor's row (UTF-8, trailing blanks cut).
    std::string row;
    // The rows above it, the nearest last, as many as a followed line can
    // wrap over (`line_rows_above`): a line longer than the screen's width
    // goes on from the row above.
    struct Row {
        std::string text;     // trailing blanks cut
        std::uint16_t cells;  // to its last non-blank cell
    };
    std::vector<Row> above;
    std::uint16_t cols = 0;
    // When the program last wrote, and the number its next output will get.
    LineClock::time_point last_output{};
    std::uint64_t next_output_seq = 0;
};

// The session's screen as the person's line looks at it. `sight` takes the
// session's lock; `cursor` takes none (it is asked under the locks a
// person's keys come with); `wait` waits for output numbered `seq` or later
// until the deadline.
struct LineScreen {
    std::function<std::optional<LineSight>()> sight;
    std::function<std::optional<LinePos>()> cursor;
    std::function<void(std::uint64_t seq, LineClock::time_point deadline)> wait;
};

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
    // The text followed (empty once its contents are not known).
    const std::string& text() const { return text_; }
    // Keys whose effect on the line is not known came since it was empty.
    bool unknown() const { return unknown_; }
    // What holds the line is only keys the screen can tell the effect of:
    // not a paste under way, nor an escape whose next key it prefixes.
    bool screen_can_tell() const { return !paste_ && escape_ == Escape::None; }
    // The line found empty on the screen: nothing of it is the person's.
    void drop();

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
    // The session's screen; set once, before the session is shared. Without
    // one, keys typed after an Enter while the program reads keys are its own.
    void watch_screen(LineScreen screen);
    const std::string& endpoint() const { return endpoint_; }

    // The person's bytes: noted, then written by `write` (typed, or held while
    // a message is typed) under the same lock, so a message that takes the
    // line after them finds them noted and one that took it before holds them.
    // `reads_keys` says whether the program reads keys itself; it is asked
    // only for keys that come while a line the person entered is with it
    // (those the screen decides about once the prompt shows).
    // True when the line turned free while a message waits for it.
    bool typed(std::string_view bytes, const std::function<bool()>& reads_keys,
               const std::function<void()>& write);

    // Whether a message may be typed into the line now. A refusal notes that
    // one waits, so the keys that free the line say so. Where the keys alone
    // cannot tell, it looks at the screen, waiting (not holding the line's
    // lock) for the program's echo of the last keys to go quiet, at most
    // `line_look_bound`.
    bool claim();
    // The line holds the person's keys, looked at without claiming it.
    bool held();
    // The lane left in the line what it could not clear (a line typed in part
    // into a program whose editor may not take the wipe's keys as such): the
    // line is held as a person's is until the program shows its prompt again.
    void left_by_lane();
    // A message waits while only the screen can free the line (the keys'
    // effect unknown, or typeahead): when to look (`look_freed`); none when
    // keys must free it.
    std::optional<LineClock::time_point> look_due();
    // Looks at the screen once: true when that freed the line a message
    // waited for (as `typed` answers). `again` is set when a later look may
    // tell more (output still coming), within `line_look_bound` of the last key.
    bool look_freed(std::optional<LineClock::time_point>& again);

  private:
    enum class Look { Free, Held, Later };
    // Drops an entered line the program has since shown its prompt after.
    void look_for_prompt();
    // What the screen says of the line, under the lock; `later` is when a
    // look may tell more.
    Look judge(const std::optional<LineSight>& sight, LineClock::time_point now, LineClock::time_point& later);
    bool free_now() const { return !keys_.holds() && !keys_.entered() && !lane_left_at_marker_; }
    // Only the screen can tell what the keys left in the line.
    bool screen_may_tell() const {
        return screen_.sight && !keys_.entered() && keys_.screen_can_tell() &&
               (typeahead_ || (keys_.unknown() && start_));
    }
    // A message waits (or no longer does) for the line; the endpoint's
    // directory says so while one waits.
    void set_waiting(bool waits);

    std::mutex mu_;
    LineKeys keys_;
    std::string endpoint_;
    std::optional<std::filesystem::path> marker_;
    // The marker's time when the person last entered a line (-1: there was none).
    std::int64_t entered_at_marker_ = -1;
    bool waiting_ = false;
    // The marker's time when the lane left a line it could not clear.
    std::optional<std::int64_t> lane_left_at_marker_;
    LineScreen screen_;
    // The line's keys came after an Enter, while the program read keys.
    bool typeahead_ = false;
    // Where the cursor stood when the line's first key came, at a prompt.
    std::optional<LinePos> start_;
    LineClock::time_point last_key_{};
};

// How long output must be quiet after the person's last key, once the
// program answered it, before the screen is taken to show what it did; and
// when it never answered (a key that draws nothing).
inline constexpr std::chrono::milliseconds line_echo_quiet{120};
inline constexpr std::chrono::milliseconds line_silent_quiet{1'000};
// The most a claim waits for the screen to tell.
inline constexpr std::chrono::milliseconds line_look_bound{2'000};
// How many rows above the cursor a followed line can have wrapped over at a
// width of `cols`.
std::uint16_t line_rows_above(std::uint16_t cursor_row, std::uint16_t cols);

// Why a message was not typed: the reason its sender's verdict carries.
inline constexpr std::string_view persons_line_reason =
    "a person is typing a line at its prompt; the message waits until that line is entered or cleared";

}  // namespace vyn::broker
