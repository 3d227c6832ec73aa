#include "vyn/broker/session/person_line.hpp"

#include "vyn/store/home.hpp"
#include "vyn/store/line_hold.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::broker {

// The bytes of the keys the line follows, as a terminal sends them.
namespace line_key {

constexpr unsigned char esc = 0x1b;
constexpr unsigned char ctrl_c = 0x03;
constexpr unsigned char ctrl_d = 0x04;
constexpr unsigned char ctrl_l = 0x0c;

// The parameters of a bracketed paste's start and end ("200~", "201~") are
// three bytes: a longer one is some other sequence.
constexpr std::size_t paste_params = 3;

}  // namespace line_key

void LineKeys::drop() {
    touched_ = false;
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
        ++interrupts_;
        return;
    }
    switch (escape_) {
        case Escape::Start:
            escape_ = c == '[' ? Escape::Csi : c == 'O' ? Escape::Ss3 : Escape::None;
            csi_.clear();
            // A key with Meta (Alt-b, Alt-d…), or the Escape itself to a
            // program that takes it alone.
            if (escape_ == Escape::None) touched_ = true;
            return;
        case Escape::Ss3:
            escape_ = Escape::None;
            touched_ = true;
            return;
        case Escape::Csi:
            if (c >= 0x40 && c <= 0x7e) {
                escape_ = Escape::None;
                if (c == '~' && csi_ == "200")
                    paste_ = true;
                else if (c == '~' && csi_ == "201")
                    paste_ = false;
                touched_ = true;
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
        touched_ = true;
        return;
    }
    switch (c) {
        case '\r':
        case '\n':
            // An Enter on a line nobody typed at hands the program nothing.
            if (!holds()) return;
            touched_ = false;
            entered_ = true;
            ++enters_;
            return;
        case line_key::ctrl_l:
        case line_key::ctrl_d:
            // The screen redrawn, or a delete (the end of input on an empty
            // line): neither puts anything in a line nobody typed at.
            return;
        default:
            // Text, an erase, a cursor move, completion, a yank: whatever it
            // left in the line, only the screen can show it empty again.
            touched_ = true;
            return;
    }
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
    if (auto home = store::home_dir()) home_ = std::move(*home);
    // A new session's line holds nothing: a mark an earlier one left is gone.
    if (home_) store::line_hold_clear(*home_, endpoint_);
}

void PersonLine::set_waiting(bool waits) {
    if (waits == waiting_) return;
    waiting_ = waits;
    if (!home_) return;
    if (!waits) {
        store::line_hold_clear(*home_, endpoint_);
        return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    store::line_hold_mark(*home_, endpoint_,
                          std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                          lane_left_at_marker_ && !keys_.holds() && !keys_.entered()
                              ? store::LineHold::LeftByLane
                              : store::LineHold::Person);
}

void PersonLine::watch_screen(LineScreen screen) {
    std::lock_guard lock(mu_);
    auto unread = std::move(screen_.unread);
    screen_ = std::move(screen);
    if (!screen_.unread) screen_.unread = std::move(unread);
}

void PersonLine::watch_unread(std::function<std::optional<std::size_t>()> unread) {
    std::lock_guard lock(mu_);
    screen_.unread = std::move(unread);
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
}

bool PersonLine::typed(std::string_view bytes, const std::function<void()>& write) {
    std::lock_guard lock(mu_);
    const bool before = !free_now();
    look_for_prompt();
    if (free_now()) {
        // The line's first key: the screen as it is before the program draws
        // anything for it is what the line looks like empty.
        typeahead_ = false;
        shot_ = ++shots_;
        if (screen_.shoot) screen_.shoot(shot_, marker_time(marker_) >= 0);
    } else if (keys_.entered()) {
        // A line the person entered is with the program: what they type now
        // is theirs too (their next line, or keys the program reads itself),
        // and only the prompt the program shows next can show it empty.
        typeahead_ = true;
        shot_ = 0;
    }
    const std::uint64_t enters = keys_.enters();
    const std::uint64_t interrupts = keys_.interrupts();
    keys_.feed(bytes);
    if (keys_.enters() != enters) entered_at_marker_ = marker_time(marker_);
    // Their Ctrl-C drops whatever the line held, a leftover of the lane's too.
    if (keys_.interrupts() != interrupts) lane_left_at_marker_.reset();
    if (!keys_.holds()) {
        typeahead_ = false;
        shot_ = 0;
    }
    last_key_ = LineClock::now();
    write();
    const bool free = free_now();
    if (!before || !free || !waiting_) return false;
    set_waiting(false);
    return true;
}

PersonLine::Look PersonLine::judge(const std::optional<LineSight>& sight, LineClock::time_point now,
                                   LineClock::time_point& later) {
    look_for_prompt();
    if (free_now()) return Look::Free;
    if (!screen_may_tell() || !sight) return Look::Held;
    // The screen shows what the keys did once the program is quiet after
    // them: soon after it answered the last key, later when it drew nothing.
    const bool answered = sight->last_output > last_key_;
    later = answered ? sight->last_output + line_echo_quiet : last_key_ + line_silent_quiet;
    if (now < later) return Look::Later;
    // A program that drew nothing for the keys shows nothing of what it did
    // with them (a hidden entry, keys it has yet to read); one that is busy
    // is not at the prompt whose empty line would say they are gone.
    if (!answered || marker_time(marker_) < 0) return Look::Held;
    if (!(typeahead_ ? sight->at_empty_prompt : sight->as_at_shot)) return Look::Held;
    // Keys typed ahead that the program has not read yet are not on the
    // screen, and are theirs.
    const auto unread = screen_.unread ? screen_.unread() : std::nullopt;
    if (!unread || *unread != 0) return Look::Held;
    keys_.drop();
    typeahead_ = false;
    shot_ = 0;
    return free_now() ? Look::Free : Look::Held;
}

bool PersonLine::claim() {
    const auto until = LineClock::now() + line_look_bound;
    std::uint64_t shot = 0;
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
        shot = shot_;
    }
    while (true) {
        // Looked at before the line's lock: the person's keys take that one
        // under locks the screen's publisher takes after the session's.
        const auto sight = screen_.sight(shot);
        std::unique_lock lock(mu_);
        const auto now = LineClock::now();
        LineClock::time_point later{};
        const Look look = judge(sight, now, later);
        if (look == Look::Free) {
            set_waiting(false);
            return true;
        }
        // Output still coming may yet show what the keys did: waited for
        // within the bound. Held by what a quiet screen shows, the line is
        // theirs for now, and whatever the program draws next (a prompt drawn
        // once its report is answered, a redraw in parts) is looked at again.
        if (look == Look::Held || now >= until || !sight || !screen_.wait) {
            set_waiting(true);
            relook_if_screen_may_tell();
            return false;
        }
        shot = shot_;
        lock.unlock();
        screen_.wait(sight->next_output_seq, std::min(later, until));
    }
}

void PersonLine::relook_if_screen_may_tell() {
    if (screen_may_tell() && screen_.relook) screen_.relook();
}

std::optional<LineClock::time_point> PersonLine::look_due() {
    std::lock_guard lock(mu_);
    if (!waiting_ || !screen_may_tell()) return std::nullopt;
    return last_key_ + line_echo_quiet;
}

bool PersonLine::look_freed(std::optional<LineClock::time_point>& again) {
    again.reset();
    std::uint64_t shot = 0;
    {
        std::lock_guard lock(mu_);
        if (!waiting_ || !screen_may_tell()) return false;
        shot = shot_;
    }
    const auto sight = screen_.sight(shot);
    std::lock_guard lock(mu_);
    if (!waiting_) return false;
    const auto now = LineClock::now();
    LineClock::time_point later{};
    switch (judge(sight, now, later)) {
        case Look::Free:
            set_waiting(false);
            return true;
        case Look::Later:
            again = later;
            return false;
        case Look::Held:
            relook_if_screen_may_tell();
            return false;
    }
    return false;
}

void PersonLine::left_by_lane() {
    std::lock_guard lock(mu_);
    lane_left_at_marker_ = marker_time(marker_);
}

bool PersonLine::held_by_lane() {
    std::lock_guard lock(mu_);
    look_for_prompt();
    return lane_left_at_marker_ && !keys_.holds() && !keys_.entered();
}

bool PersonLine::held() {
    std::lock_guard lock(mu_);
    look_for_prompt();
    return !free_now();
}

}  // namespace vyn::broker
