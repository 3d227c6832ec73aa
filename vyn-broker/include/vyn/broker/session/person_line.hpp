#pragma once
// The line a person is typing at a hosted prompt. Keys typed through `vyn rc`,
// a handed terminal or any other controller go into the line the session's
// program reads; while it holds any of them it is the person's, and a message
// is not typed into it (nor before or after their text): it waits in the
// spool until something shows that nothing of the person's is pending.
//
// A key the person types holds the line, whatever it is and wherever the
// program draws it, until one of these shows it done:
// - their Enter: the line went to the program. A line entered may go on (an
//   open block, a continuation prompt), so it is the person's until the
//   program shows its prompt again, which the adapter's prompt report says by
//   rewriting the endpoint's `.idle` marker;
// - their Ctrl-C, which every line editor and the line discipline take as
//   dropping the line;
// - the program at its idle prompt, quiet after answering the last key, with
//   the screen showing its line empty and no key of theirs pending unseen
//   (unread in the terminal, or an Escape or a paste the editor still holds).
//   A line begun at a free prompt is empty when the screen is again just as
//   it was when its first key came (characters and cursor), wherever the
//   program draws it; keys typed after an Enter, before the prompt showed,
//   when the cursor, shown, stands right after a prompt the program drew
//   empty before, with nothing after it on the screen.
// Nothing else frees it: not what the screen fails to show, not a key whose
// effect is not known, not a mode change, not how soon a prompt report lands.
// Where this cannot tell, the message waits, and the views say what holds it.

#include <atomic>
#include <chrono>
#include <cstddef>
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

// What the session's screen shows of the person's line.
struct LineSight {
    // The screen is just as it was when the line's first key came (the shot
    // asked for it, `LineScreen::shoot`): characters, cursor and its showing.
    bool as_at_shot = false;
    // The cursor, shown, stands right after a prompt the program drew empty
    // before, with nothing after it on the screen.
    bool at_empty_prompt = false;
    // When the program last wrote, and the number its next output will get.
    LineClock::time_point last_output{};
    std::uint64_t next_output_seq = 0;
};

// What the screen keeps for the person's line, beside the screen and under
// the session's lock (but `asked`, which a person's key sets without it).
struct LineShots {
    // The shot a line's first key asked for, taken before the program's next
    // output draws anything: its number, shifted left once, with the low bit
    // set when the key came at the program's idle prompt. 0: none asked.
    std::atomic<std::uint64_t> asked{0};
    // A message waits on a line the screen may yet show empty: the next
    // output has the line look again (`SessionState::line_relook`).
    std::atomic<bool> relook{false};
    std::uint64_t taken = 0;
    std::uint64_t print = 0;
    // Prompts the program drew empty, with the cursor right after them, when
    // a person began a line there: the newest first.
    struct Prompt {
        std::string text;
        std::uint16_t col = 0;
        bool operator==(const Prompt&) const = default;
    };
    std::vector<Prompt> prompts;
};

// The session's screen as the person's line looks at it. `sight` takes the
// session's lock and tells of the shot numbered `shot` (0: none); `shoot`
// takes none (it is asked under the locks a person's keys come with); `wait`
// waits for output numbered `seq` or later until the deadline; `unread` says
// how many bytes typed into the terminal its program has not read (none
// when that cannot be told); `relook` has the next output look again.
struct LineScreen {
    std::function<std::optional<LineSight>(std::uint64_t shot)> sight;
    std::function<void(std::uint64_t shot, bool at_prompt)> shoot;
    std::function<void(std::uint64_t seq, LineClock::time_point deadline)> wait;
    std::function<std::optional<std::size_t>()> unread;
    std::function<void()> relook;
};

// What the person's keys did to the line, followed byte by byte.
class LineKeys {
  public:
    // The bytes of one input, as the person typed them.
    void feed(std::string_view bytes);
    // The line holds keys of the person's: any key that may have put
    // something in it since it was last known empty.
    bool holds() const { return touched_ || paste_ || escape_ != Escape::None; }
    // The person entered a line they had typed at, and the program has not
    // asked for a line since (`prompt_shown`).
    bool entered() const { return entered_; }
    // How many such lines the person has entered, and how many times they
    // dropped the line with Ctrl-C.
    std::uint64_t enters() const { return enters_; }
    std::uint64_t interrupts() const { return interrupts_; }
    void prompt_shown() { entered_ = false; }
    // No key is pending unseen in the line editor: not a paste under way, nor
    // an Escape whose next key it waits for.
    bool screen_can_tell() const { return !paste_ && escape_ == Escape::None; }
    // The screen shows the line empty: nothing of it is the person's.
    void drop();

  private:
    void take(unsigned char c);

    enum class Escape { None, Start, Csi, Ss3 };
    Escape escape_ = Escape::None;
    std::string csi_;
    bool touched_ = false;
    bool paste_ = false;
    bool entered_ = false;
    std::uint64_t enters_ = 0;
    std::uint64_t interrupts_ = 0;
};

// One session's person's line, shared by every path the person's keys take
// and by the lane that types messages.
class PersonLine {
  public:
    // The endpoint and the marker its program's prompt report rewrites each
    // time the prompt shows; set once, before the session is shared.
    void watch_prompt(std::string endpoint, std::filesystem::path marker);
    // The session's screen; set once, before the session is shared. Without
    // one, only the person's Enter or Ctrl-C frees a line they typed at.
    void watch_screen(LineScreen screen);
    // How many bytes typed into the terminal its program has not read; set
    // once, before the session is shared.
    void watch_unread(std::function<std::optional<std::size_t>()> unread);
    const std::string& endpoint() const { return endpoint_; }

    // The person's bytes: noted, then written by `write` (typed, or held while
    // a message is typed) under the same lock, so a message that takes the
    // line after them finds them noted and one that took it before holds them.
    // True when the line turned free while a message waits for it.
    bool typed(std::string_view bytes, const std::function<void()>& write);

    // Whether a message may be typed into the line now. A refusal notes that
    // one waits, so the keys that free the line say so. Where only the screen
    // can tell, it looks, waiting (not holding the line's lock) for the
    // program's answer to the last keys to go quiet, at most `line_look_bound`;
    // held by what the screen shows, the program's next output looks again.
    bool claim();
    // The line holds the person's keys, looked at without claiming it.
    bool held();
    // The lane left in the line what it could not clear (a line typed in part
    // into a program whose editor may not take the wipe's keys as such): the
    // line is held until the program shows its prompt again, or the person
    // drops the line with Ctrl-C.
    void left_by_lane();
    // What holds the line now: the lane's leftover rather than the person's keys.
    bool held_by_lane();
    // A message waits while only the screen can free the line: when to look
    // (`look_freed`); none when keys must free it.
    std::optional<LineClock::time_point> look_due();
    // Looks at the screen once: true when that freed the line a message
    // waited for (as `typed` answers). `again` is set when a later look may
    // tell more (output still coming); held, the next output looks again.
    bool look_freed(std::optional<LineClock::time_point>& again);

  private:
    enum class Look { Free, Held, Later };
    // Ends an entered line the program has since shown its prompt after.
    void look_for_prompt();
    // What the screen says of the line, under the lock; `later` is when a
    // look may tell more.
    Look judge(const std::optional<LineSight>& sight, LineClock::time_point now, LineClock::time_point& later);
    bool free_now() const { return !keys_.holds() && !keys_.entered() && !lane_left_at_marker_; }
    // Only the screen can free the line now.
    bool screen_may_tell() const {
        return screen_.sight && !keys_.entered() && !lane_left_at_marker_ && keys_.screen_can_tell() &&
               (typeahead_ || shot_ != 0);
    }
    // Has the program's next output look at the line again, while the
    // screen may yet show it empty.
    void relook_if_screen_may_tell();
    // A message waits (or no longer does) for the line; the endpoint's
    // directory says so while one waits.
    void set_waiting(bool waits);

    std::mutex mu_;
    LineKeys keys_;
    std::string endpoint_;
    std::optional<std::filesystem::path> marker_;
    // The home whose `line-holds/` says a message waits for the line.
    std::optional<std::filesystem::path> home_;
    // The marker's time when the person last entered a line (-1: there was none).
    std::int64_t entered_at_marker_ = -1;
    bool waiting_ = false;
    // The marker's time when the lane left a line it could not clear.
    std::optional<std::int64_t> lane_left_at_marker_;
    LineScreen screen_;
    // The line's keys came after an Enter, before the program's prompt.
    bool typeahead_ = false;
    // The shot the line's first key asked for, at a free line (0: none), and
    // the last one asked.
    std::uint64_t shot_ = 0;
    std::uint64_t shots_ = 0;
    LineClock::time_point last_key_{};
};

// How long output must be quiet after the person's last key, once the
// program answered it, before the screen is taken to show what it did; and
// when it never answered (a key that draws nothing).
inline constexpr std::chrono::milliseconds line_echo_quiet{120};
inline constexpr std::chrono::milliseconds line_silent_quiet{1'000};
// The most a claim waits for the screen to tell.
inline constexpr std::chrono::milliseconds line_look_bound{2'000};
// How many empty prompts a session's screen keeps to know its line empty by.
inline constexpr std::size_t line_prompts_kept = 4;

// Why a message was not typed: the reason its sender's verdict carries.
inline constexpr std::string_view persons_line_reason =
    "a person is typing a line at its prompt; the message waits until that line is entered or cleared";

}  // namespace vyn::broker
