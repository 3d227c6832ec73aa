#include "vyn/term/handed_terminal.hpp"

#include <array>
#include <chrono>
#include <mutex>

#include "vyn/sys/fd_pass.hpp"
#include "vyn/term/input_modes.hpp"
#include "vyn/term/term_loop.hpp"

namespace vyn::term {

enum class HandPhase { Handed, Returning, Done };

namespace {

// Only the loop's thread reads a handed terminal, so one buffer serves all.
std::array<char, 4096> ht_read_buffer;

constexpr std::string_view ht_paste_brackets_on = "\x1b[?2004h";

}  // namespace

struct HandedTerminal::State : std::enable_shared_from_this<State> {
    // Keys are read on one descriptor and output written on the other: one
    // wait watches a descriptor once.
    sys::Fd read_fd;
    sys::Fd write_fd;
    ClientKeys judged;
    HandedHooks hooks;
    std::size_t backlog_limit = 0;
    // Set when the client keeps its terminal's bracketed paste on whatever
    // the program asks: the output is read for the program switching it off.
    bool keep_paste_brackets = false;
    LoopKey read_key = 0;
    LoopKey write_key = 0;

    mutable std::mutex mu;
    HandPhase phase = HandPhase::Handed;
    HandBack::Why why = HandBack::Why::Taken;
    std::string backlog;
    std::string keys;
    std::optional<std::uint64_t> last_seq;
    bool write_armed = false;
    InputModeScan modes;

    // Under `mu`. The loop stops reporting the terminal at once; the owner
    // hears of it after the caller's locks are let go, from the loop.
    void begin_return(HandBack::Why reason) {
        phase = HandPhase::Returning;
        why = reason;
        TermLoop& loop = TermLoop::shared();
        if (read_key) loop.arm(read_key, sys::Interest::None);
        loop.arm(write_key, sys::Interest::None);
        write_armed = false;
        loop.at(std::chrono::steady_clock::now(), [weak = weak_from_this()] {
            auto state = weak.lock();
            if (state && state->hooks.wants_back) state->hooks.wants_back();
        });
    }

    // Under `mu`, while handed: writes what waits, as far as there is room.
    void drain() {
        auto sent = sys::terminal_write_now(write_fd.get(), backlog);
        if (!sent) {
            begin_return(HandBack::Why::Ended);
            return;
        }
        backlog.erase(0, *sent);
        if (!backlog.empty() && !write_armed) {
            TermLoop::shared().arm(write_key, sys::Interest::WriteOnce);
            write_armed = true;
        }
    }

    // Under `mu`, unless done: output written at once as far as the terminal
    // takes it, the rest kept in order behind what waits.
    void give(std::string_view bytes) {
        if (phase == HandPhase::Returning) {
            backlog.append(bytes);
            return;
        }
        if (backlog.empty()) {
            auto sent = sys::terminal_write_now(write_fd.get(), bytes);
            if (!sent) {
                backlog.append(bytes);
                begin_return(HandBack::Why::Ended);
                return;
            }
            bytes.remove_prefix(*sent);
            if (bytes.empty()) return;
            backlog.append(bytes);
            TermLoop::shared().arm(write_key, sys::Interest::WriteOnce);
            write_armed = true;
        } else {
            backlog.append(bytes);
        }
        if (backlog.size() > backlog_limit) begin_return(HandBack::Why::Backlog);
    }

    void on_keys(LoopKey key) {
        std::lock_guard lock(mu);
        read_key = key;
        if (phase != HandPhase::Handed) return;
        auto n = sys::terminal_read_now(read_fd.get(), ht_read_buffer);
        if (n && !*n) return;
        if (!n || **n == 0) {
            begin_return(HandBack::Why::Ended);
            return;
        }
        const std::string_view got(ht_read_buffer.data(), **n);
        std::size_t cut = 0;
        while (cut < got.size() && !judged.test(static_cast<unsigned char>(got[cut])))
            ++cut;
        if (cut > 0 && hooks.keys) hooks.keys(got.substr(0, cut));
        if (cut < got.size()) {
            keys.assign(got.substr(cut));
            begin_return(HandBack::Why::Key);
        }
    }

    void on_room() {
        std::lock_guard lock(mu);
        write_armed = false;
        if (phase != HandPhase::Handed) return;
        drain();
    }
};

HandedTerminal::HandedTerminal(HandedTerminal&&) noexcept = default;

HandedTerminal::~HandedTerminal() {
    if (state_) (void)take_back();
}

void HandedTerminal::output(std::uint64_t seq, std::string_view bytes) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    if (s.phase == HandPhase::Done) return;
    s.last_seq = seq;
    // Switched on again right after the program's switch, as the client does
    // with what it writes: a paste then reaches the client whole, never as
    // typed lines, and the sequence never lands inside the program's text.
    // Read the whole stream, so a switch cut across two chunks is seen too.
    const auto off = s.keep_paste_brackets ? s.modes.feed(bytes) : std::nullopt;
    if (!off) {
        s.give(bytes);
        return;
    }
    if (*off > 0) s.give(bytes.substr(0, *off));
    s.give(ht_paste_brackets_on);
    if (*off < bytes.size()) s.give(bytes.substr(*off));
}

HandBack HandedTerminal::take_back() {
    State& s = *state_;
    HandBack back;
    {
        std::lock_guard lock(s.mu);
        back.last_seq = s.last_seq;
        if (s.phase == HandPhase::Done) return back;
        back.why = s.phase == HandPhase::Handed ? HandBack::Why::Taken : s.why;
        back.output = std::move(s.backlog);
        back.keys = std::move(s.keys);
        s.backlog.clear();
        s.keys.clear();
        s.phase = HandPhase::Done;
        TermLoop& loop = TermLoop::shared();
        if (s.read_key) loop.arm(s.read_key, sys::Interest::None);
        loop.arm(s.write_key, sys::Interest::None);
    }
    // Off the loop from its own thread, where no handler runs: a remove here
    // could wait for a handler that waits for a lock the caller holds.
    TermLoop::shared().at(std::chrono::steady_clock::now(), [state = state_] {
        TermLoop& loop = TermLoop::shared();
        loop.remove(state->read_key);
        loop.remove(state->write_key);
    });
    return back;
}

bool HandedTerminal::handed() const {
    std::lock_guard lock(state_->mu);
    return state_->phase == HandPhase::Handed;
}

std::expected<HandedTerminal, TermError> handed_terminal_start(sys::Fd terminal, HandedTerms terms,
                                                               HandedHooks hooks, std::size_t backlog) {
    auto writer = sys::fd_duplicate(terminal.get());
    if (!writer) return std::unexpected(TermError{"hand failed: " + writer.error().message()});
    auto state = std::make_shared<HandedTerminal::State>();
    state->read_fd = std::move(terminal);
    state->write_fd = std::move(*writer);
    state->judged = terms.judged;
    state->keep_paste_brackets = terms.keep_paste_brackets;
    state->hooks = std::move(hooks);
    state->backlog_limit = backlog;
    TermLoop& loop = TermLoop::shared();
    // The writer's watch first, asleep: a key read at once may already stop it.
    auto write_key = loop.add(state->write_fd.get(), sys::Interest::None,
                              [weak = std::weak_ptr(state)](const sys::PollEvent&) {
                                  if (auto s = weak.lock()) s->on_room();
                              });
    if (!write_key) return std::unexpected(TermError{"hand failed: " + write_key.error().message()});
    state->write_key = *write_key;
    auto read_key = loop.add(state->read_fd.get(), sys::Interest::Read,
                             [weak = std::weak_ptr(state)](const sys::PollEvent& event) {
                                 if (auto s = weak.lock()) s->on_keys(event.key);
                             });
    if (!read_key) {
        loop.remove(*write_key);
        return std::unexpected(TermError{"hand failed: " + read_key.error().message()});
    }
    {
        std::lock_guard lock(state->mu);
        state->read_key = *read_key;
    }
    HandedTerminal handed;
    handed.state_ = std::move(state);
    return handed;
}

}  // namespace vyn::term
