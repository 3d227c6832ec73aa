#include "vyn/broker/session/person_line.hpp"

#include "vyn/proto/limits.hpp"
#include "vyn/store/line_hold.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::broker {

// The bytes of the keys that change a line, as a terminal sends them.
namespace line_key {

constexpr unsigned char esc = 0x1b;
constexpr unsigned char ctrl_c = 0x03;
constexpr unsigned char ctrl_d = 0x04;
constexpr unsigned char ctrl_h = 0x08;
constexpr unsigned char ctrl_l = 0x0c;
constexpr unsigned char ctrl_u = 0x15;
constexpr unsigned char ctrl_w = 0x17;
constexpr unsigned char del = 0x7f;

// The parameters of a bracketed paste's start and end ("200~", "201~") are
// three bytes: a longer one is some other sequence.
constexpr std::size_t paste_params = 3;

bool blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace line_key

bool LineKeys::holds() const {
    return unknown_ || paste_ || !text_.empty() || escape_ != Escape::None;
}

void LineKeys::erase_char() {
    if (unknown_ || text_.empty()) return;
    // One character, however many bytes its UTF-8 takes.
    while (!text_.empty() && (static_cast<unsigned char>(text_.back()) & 0xc0) == 0x80)
        text_.pop_back();
    if (!text_.empty()) text_.pop_back();
}

void LineKeys::erase_word() {
    if (unknown_) return;
    while (!text_.empty() && line_key::blank(text_.back()))
        text_.pop_back();
    while (!text_.empty() && !line_key::blank(text_.back()))
        text_.pop_back();
}

void LineKeys::drop() {
    text_.clear();
    unknown_ = false;
    paste_ = false;
    escape_ = Escape::None;
}

void LineKeys::take(unsigned char c) {
    // The line discipline turns Ctrl-C into the interrupt whatever the line
    // editor was in the middle of (an Escape's next key, a sequence): the
    // program drops the line and anything that prefix began.
    if (c == line_key::ctrl_c && !paste_) {
        drop();
        entered_ = false;
        return;
    }
    switch (escape_) {
        case Escape::Start:
            escape_ = c == '[' ? Escape::Csi : c == 'O' ? Escape::Ss3 : Escape::None;
            csi_.clear();
            // A key with Meta (Alt-b, Alt-d…) moves or edits by words.
            if (escape_ == Escape::None) unknown_ = true;
            return;
        case Escape::Ss3:
            escape_ = Escape::None;
            unknown_ = true;
            return;
        case Escape::Csi:
            if (c >= 0x40 && c <= 0x7e) {
                escape_ = Escape::None;
                if (c == '~' && csi_ == "200")
                    paste_ = true;
                else if (c == '~' && csi_ == "201")
                    paste_ = false;
                else
                    unknown_ = true;  // an arrow, Home, Delete…: where the cursor is is not known
            } else if (csi_.size() <= line_key::paste_params) {
                csi_.push_back(static_cast<char>(c));
            }
            return;
        case Escape::None:
            break;
    }
    if (c == line_key::esc) {
        escape_ = Escape::Start;
        return;
    }
    if (paste_) {
        // A pasted line break is text in the line, not its Enter.
        if (text_.size() >= proto::limits::person_line_tracked_bytes)
            unknown_ = true;
        else
            text_.push_back(static_cast<char>(c));
        return;
    }
    switch (c) {
        case '\r':
        case '\n':
            // An Enter on an empty line hands the program nothing.
            if (!holds()) return;
            text_.clear();
            unknown_ = false;
            entered_ = true;
            ++enters_;
            return;
        case line_key::ctrl_u:
            // From the cursor to the line's start: the whole line only while
            // the cursor is known to stand at its end.
            if (!unknown_) text_.clear();
            return;
        case line_key::del:
        case line_key::ctrl_h:
            erase_char();
            return;
        case line_key::ctrl_w:
            erase_word();
            return;
        case line_key::ctrl_l:
        case line_key::ctrl_d:
            // The screen redrawn; a delete at the line's end (or its end of
            // input when empty): the line is as it was.
            return;
        default:
            break;
    }
    if (c < 0x20) {
        // Completion, a cursor move, a yank…: what the line holds is not known.
        unknown_ = true;
        return;
    }
    if (unknown_) return;
    if (text_.size() >= proto::limits::person_line_tracked_bytes) {
        unknown_ = true;
        text_.clear();
        return;
    }
    text_.push_back(static_cast<char>(c));
}

void LineKeys::feed(std::string_view bytes) {
    for (const char c : bytes)
        take(static_cast<unsigned char>(c));
}

namespace {

// The marker's modification time; -1 when it is not there (the program is busy).
std::int64_t marker_time(const std::optional<std::filesystem::path>& marker) {
    if (!marker) return -1;
    auto stamp = sys::file_stamp(*marker);
    return stamp ? stamp->mtime_ns : -1;
}

}  // namespace

void PersonLine::watch_prompt(std::string endpoint, std::filesystem::path marker) {
    std::lock_guard lock(mu_);
    endpoint_ = std::move(endpoint);
    marker_ = std::move(marker);
    // A new session's line holds nothing: a mark an earlier one left is gone.
    store::line_hold_clear(marker_->parent_path());
}

void PersonLine::set_waiting(bool waits) {
    if (waits == waiting_) return;
    waiting_ = waits;
    if (!marker_) return;
    if (!waits) {
        store::line_hold_clear(marker_->parent_path());
        return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    store::line_hold_mark(marker_->parent_path(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void PersonLine::watch_screen(LineScreen screen) {
    std::lock_guard lock(mu_);
    screen_ = std::move(screen);
}

void PersonLine::look_for_prompt() {
    // A line the lane could not clear is the program's to end: its next prompt does.
    if (lane_left_at_marker_) {
        const std::int64_t now = marker_time(marker_);
        if (now >= 0 && now != *lane_left_at_marker_) lane_left_at_marker_.reset();
    }
    if (!keys_.entered()) return;
    // Each prompt the program shows rewrites the marker: a time other than
    // the one it had at the Enter is a prompt shown since.
    const std::int64_t now = marker_time(marker_);
    if (now >= 0 && now != entered_at_marker_) keys_.prompt_shown();
    if (keys_.entered() || !typeahead_ || screen_.sight) return;
    // With no screen to look at, keys that a program reading keys took
    // after the Enter were its own.
    keys_.drop();
    typeahead_ = false;
}

bool PersonLine::typed(std::string_view bytes, const std::function<bool()>& reads_keys,
                       const std::function<void()>& write) {
    std::lock_guard lock(mu_);
    const bool before = keys_.holds() || keys_.entered();
    look_for_prompt();
    if (free_now()) {
        // The line's first key: where it begins on the screen, as far as
        // the program drew it (the prompt) before this key.
        typeahead_ = false;
        start_ = screen_.cursor ? screen_.cursor() : std::nullopt;
    }
    // A line the person entered is with the program: what they type now is
    // followed all the same, and the screen tells later whether it was the
    // next line or the keys of a program that reads keys itself.
    if (keys_.entered() && reads_keys && reads_keys()) {
        typeahead_ = true;
        start_.reset();
    }
    const std::uint64_t enters = keys_.enters();
    keys_.feed(bytes);
    if (keys_.enters() != enters) entered_at_marker_ = marker_time(marker_);
    if (!keys_.holds()) {
        typeahead_ = false;
        start_.reset();
    }
    last_key_ = LineClock::now();
    write();
    const bool free = free_now();
    if (!before || !free || !waiting_) return false;
    set_waiting(false);
    return true;
}

namespace {

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
    return n;
}

// The row left of the cursor, as many characters as the cursor's column
// (blanks the row's cut tail left out are put back).
std::string left_of_cursor(const LineSight& sight) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < sight.row.size(); ++i) {
        const auto c = static_cast<unsigned char>(sight.row[i]);
        if ((c & 0xc0) != 0x80) {
            if (n == sight.cursor.col) break;
            ++n;
        }
        out.push_back(static_cast<char>(c));
    }
    out.append(sight.cursor.col - std::min<std::size_t>(n, sight.cursor.col), ' ');
    return out;
}

// Where the text the keys typed begins on the screen, when the program shows
// it just before the cursor, as a line editor at its prompt draws a line: on
// the cursor's row, or wrapped from the rows above it. A row a line wraps
// from is full to its end (its cut tail of blanks may be the text's blanks,
// or one cell a wide character did not fit in). Shown, begun above the rows
// looked at: a start of nullopt.
struct Drawn {
    std::optional<LinePos> start;
};

std::optional<Drawn> drawn_before(const LineSight& sight, std::string_view text, std::string_view cursor_row) {
    if (text.empty()) return std::nullopt;
    std::string_view rest = text;
    if (rest.size() <= cursor_row.size()) {
        if (!cursor_row.ends_with(rest)) return std::nullopt;
        const auto col = code_points(cursor_row.substr(0, cursor_row.size() - rest.size()));
        return Drawn{LinePos{sight.cursor.row, static_cast<std::uint16_t>(col)}};
    }
    if (!rest.ends_with(cursor_row)) return std::nullopt;
    rest.remove_suffix(cursor_row.size());
    for (std::size_t k = sight.above.size(); k-- > 0;) {
        const auto& row = sight.above[k];
        const auto row_at = static_cast<std::uint16_t>(sight.cursor.row - (sight.above.size() - k));
        std::size_t blanks = 0;
        while (row.cells + blanks < sight.cols && !rest.empty() && line_key::blank(rest.back())) {
            rest.remove_suffix(1);
            ++blanks;
        }
        if (row.cells + blanks + 1 < sight.cols) return std::nullopt;
        if (rest.size() <= row.text.size()) {
            if (!std::string_view(row.text).ends_with(rest)) return std::nullopt;
            const auto col = code_points(std::string_view(row.text).substr(0, row.text.size() - rest.size()));
            return Drawn{LinePos{row_at, static_cast<std::uint16_t>(col)}};
        }
        if (!rest.ends_with(row.text)) return std::nullopt;
        rest.remove_suffix(row.text.size());
    }
    // What the screen shows of it is its tail, from the top row down.
    if (sight.cursor.row != sight.above.size() || cursor_row.size() + sight.above.size() == 0) return std::nullopt;
    return Drawn{std::nullopt};
}

std::optional<Drawn> shown_at_cursor(const LineSight& sight, std::string_view text) {
    const std::string left = left_of_cursor(sight);
    if (auto drawn = drawn_before(sight, text, left)) return drawn;
    // At the last column the cursor stands on the character drawn last,
    // until the next one wraps.
    if (sight.cols != 0 && sight.cursor.col + 1 == sight.cols && code_points(sight.row) == sight.cols)
        if (auto drawn = drawn_before(sight, text, sight.row)) return drawn;
    // An editor that scrolls a long line sideways shows only its tail.
    if (text.size() > left.size() && !left.empty() && text.ends_with(left)) return Drawn{std::nullopt};
    return std::nullopt;
}

// The cursor stands where the line began and nothing follows it on its row.
bool empty_at(const LineSight& sight, LinePos start) {
    return sight.cursor == start && code_points(sight.row) <= start.col;
}

}  // namespace

PersonLine::Look PersonLine::judge(const std::optional<LineSight>& sight, LineClock::time_point now,
                                   LineClock::time_point& later) {
    look_for_prompt();
    if (free_now()) return Look::Free;
    if (keys_.entered() || !sight || !keys_.screen_can_tell()) return Look::Held;
    const bool typeahead = typeahead_;
    if (!typeahead && !(keys_.unknown() && start_)) return Look::Held;
    // The screen shows what the keys did once the program is quiet after
    // them: soon after it answered the last key, later when it drew nothing.
    const bool answered = sight->last_output > last_key_;
    later = answered ? sight->last_output + line_echo_quiet : last_key_ + line_silent_quiet;
    const bool settled = now >= later;
    if (typeahead && !keys_.unknown()) {
        if (const auto drawn = shown_at_cursor(*sight, keys_.text())) {
            // At the program's prompt: the person's line, begun where the
            // text is drawn.
            typeahead_ = false;
            start_ = drawn->start;
            return Look::Held;
        }
    } else if (!typeahead && !empty_at(*sight, *start_)) {
        // Text where the line began: the person's, once the screen shows
        // all the keys did (a history key's line may be on its way out).
        return settled ? Look::Held : Look::Later;
    }
    if (!settled) return Look::Later;
    // Not drawn at the prompt (typeahead), or an empty line where it began:
    // nothing of the line is the person's.
    keys_.drop();
    typeahead_ = false;
    start_.reset();
    return free_now() ? Look::Free : Look::Held;
}

bool PersonLine::claim() {
    const auto until = LineClock::now() + line_look_bound;
    {
        std::lock_guard lock(mu_);
        look_for_prompt();
        if (free_now()) {
            set_waiting(false);
            return true;
        }
        if (!screen_may_tell()) {
            set_waiting(true);
            return false;
        }
    }
    while (true) {
        // Looked at before the line's lock: the person's keys take that one
        // under locks the screen's publisher takes after the session's.
        const auto sight = screen_.sight();
        std::unique_lock lock(mu_);
        const auto now = LineClock::now();
        LineClock::time_point later{};
        const Look look = judge(sight, now, later);
        if (look == Look::Free) {
            set_waiting(false);
            return true;
        }
        // Held by what the screen shows, not by the keys: a program slow to
        // draw what they did (a loaded machine, a line editor that redraws in
        // parts) may still show the line empty within the bound, so any more
        // output it draws is looked at before the line is taken for the
        // person's. Quiet to the bound, the line is theirs.
        const bool by_screen = look == Look::Held && screen_may_tell();
        if ((look == Look::Held && !by_screen) || now >= until || !sight || !screen_.wait) {
            set_waiting(true);
            return false;
        }
        lock.unlock();
        screen_.wait(sight->next_output_seq, by_screen ? until : std::min(later, until));
    }
}

std::optional<LineClock::time_point> PersonLine::look_due() {
    std::lock_guard lock(mu_);
    if (!waiting_ || !screen_may_tell()) return std::nullopt;
    return last_key_ + line_echo_quiet;
}

bool PersonLine::look_freed(std::optional<LineClock::time_point>& again) {
    again.reset();
    {
        std::lock_guard lock(mu_);
        if (!waiting_ || !screen_may_tell()) return false;
    }
    const auto sight = screen_.sight();
    std::lock_guard lock(mu_);
    if (!waiting_) return false;
    const auto now = LineClock::now();
    LineClock::time_point later{};
    switch (judge(sight, now, later)) {
        case Look::Free:
            set_waiting(false);
            return true;
        case Look::Later:
            if (now < last_key_ + line_look_bound) again = std::min(later, last_key_ + line_look_bound);
            return false;
        case Look::Held:
            // Held by what the screen showed, not by the keys: a program
            // slow to draw what they did (a loaded machine, a line editor's
            // redraw in parts) may yet show the line empty, and the message
            // waiting for it would otherwise wait for keys that never come.
            if (screen_may_tell() && now < last_key_ + line_look_bound)
                again = std::min(now + line_echo_quiet, last_key_ + line_look_bound);
            return false;
    }
    return false;
}

std::uint16_t line_rows_above(std::uint16_t cursor_row, std::uint16_t cols) {
    if (cols == 0) return 0;
    const std::size_t most = proto::limits::person_line_tracked_bytes / cols + 1;
    return static_cast<std::uint16_t>(std::min<std::size_t>(cursor_row, most));
}

void PersonLine::left_by_lane() {
    std::lock_guard lock(mu_);
    lane_left_at_marker_ = marker_time(marker_);
}

bool PersonLine::held() {
    std::lock_guard lock(mu_);
    look_for_prompt();
    return !free_now();
}

}  // namespace vyn::broker
