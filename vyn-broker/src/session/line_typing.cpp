#include "vyn/broker/session/line_typing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/session_state.hpp"
#include "vyn/broker/session/inject_tunables.hpp"
#include "vyn/sys/pty.hpp"

namespace vyn::broker {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A program that turns to reading keys says so with its prompt, which wakes
// the wait at once; this is only the look for one that switches silently.
constexpr auto mode_look = 20ms;

// More output than this past the line's own length, and still no whole echo:
// what the terminal shows is something else.
constexpr std::size_t echo_slack_bytes = 65'536;

}  // namespace

std::vector<TextChunk> text_chunks(std::string_view text, std::size_t chunk) {
    std::vector<TextChunk> out;
    if (chunk == 0) chunk = 1;
    if (text.size() <= chunk) {
        out.push_back({text, PtyWrite::LastChunk});
        return out;
    }
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        const bool last = at + chunk >= text.size();
        out.push_back({text.substr(at, chunk), last ? PtyWrite::LastChunk : PtyWrite::MiddleChunk});
    }
    return out;
}

EchoSearch::EchoSearch(std::string want) : want_(std::move(want)), fallback_(want_.size() + 1, 0) {
    // The classic prefix table: where a partial match goes on after a mismatch.
    std::uint32_t k = 0;
    for (std::size_t i = 1; i < want_.size(); ++i) {
        while (k > 0 && want_[i] != want_[k]) k = fallback_[k];
        if (want_[i] == want_[k]) ++k;
        fallback_[i + 1] = k;
    }
    found_ = want_.empty();
}

void EchoSearch::take(char c) {
    if (found_) return;
    while (matched_ > 0 && c != want_[matched_]) matched_ = fallback_[matched_];
    if (c == want_[matched_]) ++matched_;
    if (matched_ == want_.size()) found_ = true;
}

bool EchoSearch::found_with_held_blank() const {
    if (found_ || !held_blank_) return found_;
    std::size_t matched = matched_;
    while (matched > 0 && want_[matched] != ' ') matched = fallback_[matched];
    if (want_[matched] == ' ') ++matched;
    return matched == want_.size();
}

bool EchoSearch::feed(std::string_view output) {
    for (const char c : output) {
        if (found_) break;
        switch (escape_) {
            case Escape::Start:
                escape_ = c == '[' ? Escape::Csi : c == ']' ? Escape::Osc : Escape::None;
                continue;
            case Escape::Csi:
                if (c >= 0x40 && c <= 0x7e) escape_ = Escape::None;
                continue;
            case Escape::Osc:
                if (c == '\a') escape_ = Escape::None;
                if (c == '\x1b') escape_ = Escape::OscEsc;
                continue;
            case Escape::OscEsc:
                escape_ = Escape::None;
                continue;
            case Escape::None:
                break;
        }
        if (c == '\r') {
            // The blank before it moved the cursor past the margin.
            held_blank_ = false;
            continue;
        }
        if (c == '\x1b') {
            // A held blank stays held: a line editor clears the rest of the
            // row after the blank it pads the margin with.
            escape_ = Escape::Start;
            continue;
        }
        if (held_blank_) {
            held_blank_ = false;
            // A double-width character that no longer fits on the row goes
            // to the next one, and the line editor fills the last column
            // with a blank the line does not have. Such characters take
            // three or four bytes; a blank the line has there is kept.
            if (static_cast<unsigned char>(c) < 0xE0 || want_[matched_] == ' ') take(' ');
        }
        if (c == ' ') {
            held_blank_ = true;
        } else if (c != '\n' && c != '\b' && c != '\a') {
            take(c);
        }
    }
    return found_;
}

LineTyping::LineTyping(PtyInputWriter& input, const LaneSession* session) : input_(input), session_(session) {
    if (session_ && !input_.reads_lines()) session_ = nullptr;
}

void LineTyping::absorb() {
    auto state = session_state_lock(*session_->session, stderr_line_sink(), session_->session_id);
    const auto& ring = state->ring;
    auto first = std::partition_point(ring.begin(), ring.end(),
                                      [&](const OutputChunk& c) { return c.seq < cursor_; });
    // Output the ring no longer holds was never seen: the echo cannot be told.
    if (first != ring.end() && first->seq > cursor_) gap_ = true;
    for (auto it = first; it != ring.end(); ++it)
        seen_ += it->bytes;
    cursor_ = state->next_output_seq;
}

bool LineTyping::await_key_reading() {
    const auto deadline = Clock::now() + inject_commit_deadline();
    while (true) {
        const auto canonical = input_.reads_lines();
        if (canonical && !*canonical) keys_seen_ = true;
        if (!canonical || !*canonical) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        (void)session_output_wait(*session_->session, cursor_, std::min(deadline, now + mode_look));
        absorb();
    }
}

LineTyping::Typed LineTyping::text(std::string_view text, std::size_t chunk, const Write& write) {
    if (!session_) {
        for (const TextChunk& piece : text_chunks(text, chunk))
            if (!write(piece.bytes, piece.chunk_flag == PtyWrite::LastChunk)) return Typed::Closed;
        return Typed::Done;
    }
    const bool starts = line_.empty();
    if (starts) {
        auto state = session_state_lock(*session_->session, stderr_line_sink(), session_->session_id);
        cursor_ = state->next_output_seq;
        seen_.clear();
        gap_ = false;
        keys_seen_ = false;
        line_start_.reset();
    }
    // A long line asks before each piece; a short one once per text.
    if (!long_ && !keys_seen_) {
        keys_seen_ = input_.reads_lines() == false;
        // Where a line editor's line begins, for telling a wipe of it later.
        if (keys_seen_ && starts) line_start_ = sight();
    }
    line_ += text;
    if (line_.size() > long_line_bytes && !long_) {
        long_ = true;
        // What echoed of the line before it was long.
        absorb();
    }
    for (const TextChunk& piece : text_chunks(text, chunk)) {
        if (long_) {
            if (!await_key_reading()) {
                refusal_ = fmt::format(
                    "the session's program still read whole lines after {} ms, and a terminal that does keeps "
                    "only {} bytes of a line, not the {} of this one",
                    inject_commit_deadline().count(), sys::pty_line_buffer_bytes, line_.size());
                return Typed::Refused;
            }
        }
        if (!write(piece.bytes, piece.chunk_flag == PtyWrite::LastChunk)) return Typed::Closed;
        if (long_) absorb();
    }
    return Typed::Done;
}

std::optional<std::string> LineTyping::line_end(const std::function<bool()>& landed) {
    if (!long_) {
        line_.clear();
        return std::nullopt;
    }
    long_ = false;
    const std::size_t size = line_.size();
    // A program that shows none of the line's head does not echo what it
    // reads (a full-screen program, or one that switched echo off): its
    // echo tells nothing, and the line was typed only while it read keys.
    EchoSearch head(line_.substr(0, echo_head_probe_bytes));
    EchoSearch search(std::move(line_));
    line_.clear();
    // What is not at the terminal yet cannot have echoed; a terminal that
    // closed first is the drive's own loss.
    if (!landed()) {
        seen_.clear();
        return std::nullopt;
    }
    absorb();
    std::size_t fed = 0;
    auto quiet_until = Clock::now() + inject_echo_window();
    bool whole = false;
    while (true) {
        search.feed(seen_);
        head.feed(seen_);
        fed += seen_.size();
        seen_.clear();
        whole = search.found_with_held_blank();
        if (whole || gap_ || fed > size + echo_slack_bytes || Clock::now() >= quiet_until) break;
        const std::uint64_t before = cursor_;
        (void)session_output_wait(*session_->session, cursor_, quiet_until);
        absorb();
        // Echo still coming: the program reads at its own pace.
        if (cursor_ != before) quiet_until = Clock::now() + inject_echo_window();
    }
    if (whole || (!head.found() && !gap_)) return std::nullopt;
    return fmt::format("the terminal did not show the {} bytes of a line whole as they were typed, so it was not "
                       "entered",
                       size);
}

std::optional<LineTyping::RowSight> LineTyping::sight() const {
    auto state = session_state_lock(*session_->session, stderr_line_sink(), session_->session_id);
    if (!state->screen) return std::nullopt;
    const auto at = state->screen->cursor();
    return RowSight{at.row, at.col, state->screen->row_text(at.row)};
}

bool LineTyping::wiped_clean(const std::function<bool()>& landed) {
    if (!std::exchange(editor_wipe_, false)) return true;
    const auto start = std::exchange(wiped_start_, std::nullopt);
    // A wipe the terminal did not take within its bound has not reached the program.
    if (!start || !landed()) return false;
    // The editor redraws its line as it reads the keys: woken by its output.
    const auto deadline = Clock::now() + inject_echo_window();
    while (true) {
        std::uint64_t next = 0;
        {
            auto state = session_state_lock(*session_->session, stderr_line_sink(), session_->session_id);
            if (state->screen) {
                const auto at = state->screen->cursor();
                if (RowSight{at.row, at.col, state->screen->row_text(at.row)} == *start) return true;
            }
            next = state->next_output_seq;
        }
        if (Clock::now() >= deadline) return false;
        (void)session_output_wait(*session_->session, next, deadline);
    }
}

std::string LineTyping::wipe() {
    const bool keys = session_ && keys_seen_;
    editor_wipe_ = keys;
    wiped_start_ = keys ? std::exchange(line_start_, std::nullopt) : std::nullopt;
    line_start_.reset();
    line_.clear();
    seen_.clear();
    long_ = false;
    keys_seen_ = false;
    // The kill key clears the line the line discipline holds, and a line
    // editor's own. What a program took as keys and then left unread when
    // it went back to whole lines (one that read a single key) is a line of
    // its own, past the kill key's reach, read later by the line editor:
    // for it, the line editor's start-of-line and kill-to-end keys follow,
    // which the line discipline keeps as they are, whatever mode they meet.
    return keys ? fmt::format("{}{}", kill_key, editor_kill_keys) : std::string(kill_key);
}

}  // namespace vyn::broker
