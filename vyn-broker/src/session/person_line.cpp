#include "vyn/broker/session/person_line.hpp"

#include "vyn/proto/limits.hpp"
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

void LineKeys::take(unsigned char c) {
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
        case line_key::ctrl_c:
            text_.clear();
            unknown_ = false;
            entered_ = false;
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

bool PersonLine::typed(std::string_view bytes, const std::function<bool()>& reads_keys,
                       const std::function<void()>& write) {
    std::lock_guard lock(mu_);
    const bool before = keys_.holds() || keys_.entered();
    look_for_prompt();
    // A line the person entered is with the program: a program that reads
    // keys itself (a full-screen one) takes them; one that reads lines gets
    // them as the start of its next line.
    if (!keys_.entered() || !reads_keys || !reads_keys()) {
        const std::uint64_t enters = keys_.enters();
        keys_.feed(bytes);
        if (keys_.enters() != enters) entered_at_marker_ = marker_time(marker_);
    }
    write();
    const bool free = !keys_.holds() && !keys_.entered();
    if (!before || !free || !waiting_) return false;
    waiting_ = false;
    return true;
}

bool PersonLine::claim() {
    std::lock_guard lock(mu_);
    look_for_prompt();
    if (!keys_.holds() && !keys_.entered() && !lane_left_at_marker_) return true;
    waiting_ = true;
    return false;
}

void PersonLine::left_by_lane() {
    std::lock_guard lock(mu_);
    lane_left_at_marker_ = marker_time(marker_);
}

bool PersonLine::held() {
    std::lock_guard lock(mu_);
    look_for_prompt();
    return keys_.holds() || keys_.entered() || lane_left_at_marker_;
}

}  // namespace vyn::broker
