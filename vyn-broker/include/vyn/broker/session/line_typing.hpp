#pragma once
// Typing one line of a message into a hosted session's terminal whole. While
// the program reads whole lines (canonical mode: a shell between its prompt
// hook and its line editor, or running a command), the line discipline keeps
// only so much of a line not yet ended and drops the rest without a word. A
// line longer than that is therefore typed only while the program reads keys
// itself, and it is entered only once the terminal showed all of it: the line
// editor echoes what it reads, so an echo that lacks a byte means a line that
// lacks it. A shorter line needs neither: the line discipline holds it whole
// in either mode.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/broker/session/lane_session.hpp"

namespace vyn::broker {

class PtyInputWriter;

// One piece of a text as it is typed: its bytes and its chunk flag (0, or 1 for the last).
struct TextChunk {
    std::string_view bytes;
    std::uint8_t chunk_flag = 0;
};
// Cuts the text into consecutive pieces of `chunk` bytes, without regard for
// character boundaries; a text no longer than one chunk stays whole.
std::vector<TextChunk> text_chunks(std::string_view text, std::size_t chunk);

// A line longer than this many bytes is typed only while the program reads
// keys itself: the terminal's line buffer with room to spare.
inline constexpr std::size_t long_line_bytes = 4000;
// How much of a long line's head must show for the program to count as one
// that echoes what it reads.
inline constexpr std::size_t echo_head_probe_bytes = 64;

// Finds one text in a stream of terminal output as a line editor echoes it:
// escape sequences, carriage returns, line feeds, backspaces and bells are
// skipped, and so is the blank a line editor writes before a carriage return
// to move to the next row at the right margin, or in the last column of a row
// a double-width character does not fit. Linear in the output.
class EchoSearch {
  public:
    explicit EchoSearch(std::string want);
    // Feeds output; true once the whole text was seen.
    bool feed(std::string_view output);
    bool found() const { return found_; }
    // The text would be found were the blank held back (it may end the text) kept.
    bool found_with_held_blank() const;

  private:
    void take(char c);
    std::string want_;
    std::vector<std::uint32_t> fallback_;
    std::size_t matched_ = 0;
    bool found_ = false;
    enum class Escape { None, Start, Csi, Osc, OscEsc } escape_ = Escape::None;
    bool held_blank_ = false;
};

// The lines of one drive as they are typed: each text goes through `text`,
// and `line_end` comes before every key (a key ends what can be matched as
// one line) and once after the drive's last command. A failure is the reason
// the message is not typed whole; nothing more of it may be typed then.
class LineTyping {
  public:
    using Write = std::function<bool(std::string_view piece, bool last)>;
    // Without a session, or with a writer that cannot tell the terminal's
    // mode, lines are typed as they come.
    LineTyping(PtyInputWriter& input, const LaneSession* session);
    // Types the text through `write` in pieces of `chunk` bytes; false from
    // `write` (the terminal closed) is given back as "closed".
    enum class Typed { Done, Closed, Refused };
    Typed text(std::string_view text, std::size_t chunk, const Write& write);
    // The line typed so far, when long, was seen whole; else why not.
    std::optional<std::string> line_end(const std::function<bool()>& landed);
    const std::string& refusal() const { return refusal_; }
    // The keys that wipe what the terminal holds of the line not entered:
    // the kill key, and the line editor's start-of-line and kill-to-end keys
    // after it when some of the line went in while the program read keys;
    // the next text starts a new line.
    static constexpr std::string_view kill_key = "\x15";
    static constexpr std::string_view editor_kill_keys = "\x01\x0b";
    std::string wipe();
    // After the wipe has been typed (`landed`: the terminal took it within
    // its bound): whether the line is known cleared. The kill key alone
    // clears the line discipline's line. The line editor's keys mean that
    // only to an editor that takes them so (readline's do; to vim's insert
    // mode, nano or another raw-mode program they are other keys, or text),
    // so then the screen must show the cursor's row as it was when the line
    // began, within the echo window; a line begun while the program read
    // whole lines, or one past the screen's reach, is not known cleared.
    bool wiped_clean(const std::function<bool()>& landed);

  private:
    bool await_key_reading();
    void absorb();
    PtyInputWriter& input_;
    const LaneSession* session_;
    std::string line_;
    // The terminal's output since the line began, while it is typed.
    std::string seen_;
    std::uint64_t cursor_ = 0;
    bool gap_ = false;
    bool long_ = false;
    // Some of the line went in while the program read keys.
    bool keys_seen_ = false;
    std::string refusal_;
    // The cursor and its row when a line began while the program read keys:
    // what a line editor shows once the line is wiped.
    struct RowSight {
        std::uint16_t row = 0;
        std::uint16_t col = 0;
        std::string text;
        bool operator==(const RowSight&) const = default;
    };
    std::optional<RowSight> line_start_;
    std::optional<RowSight> sight() const;
    // The last wipe sent the line editor's keys, and where its line began.
    bool editor_wipe_ = false;
    std::optional<RowSight> wiped_start_;
};

}  // namespace vyn::broker
