#include "vyn/sys/interrupt_note.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace vyn::sys {

namespace {

constexpr std::array<int, 3> note_signals{SIGINT, SIGTERM, SIGHUP};

// Read by the handler, so only lock-free atomics; a line's text is only read
// there (no allocation), and stays owned by the note that armed it until that
// note is released.
std::atomic<const std::string*> note_line{nullptr};
// The line a second signal says while the first one waits.
std::atomic<const std::string*> cut_line{nullptr};
// Said as the first one begins to wait, when there is one.
std::atomic<const std::string*> wait_line{nullptr};
std::atomic<bool> held{false};
// The signal that came while held, 0 for none.
std::atomic<int> waiting{0};
// Said once, by whichever thread gets there first; the others only end.
std::atomic<bool> spoken{false};
std::array<struct sigaction, note_signals.size()> previous{};

void write_all(const std::string* line) {
    const char* text = line->data();
    std::size_t left = line->size();
    while (left > 0) {
        const ssize_t n = ::write(2, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void write_line(const std::string* line) {
    if (!line || spoken.exchange(true)) return;
    write_all(line);
}

[[noreturn]] void speak_and_end(int sig, const std::string* line) {
    write_line(line);
    // Ended by the signal itself, as it would have been without the note.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    // Called from the handler too, where the note's signals are blocked.
    sigset_t only{};
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

extern "C" void on_note_signal(int sig) {
    if (held.load()) {
        int none = 0;
        // The first waits for say(); a second is the user insisting.
        if (waiting.compare_exchange_strong(none, sig)) {
            if (const std::string* line = wait_line.load()) write_all(line);
            return;
        }
        speak_and_end(sig, cut_line.load());
    }
    speak_and_end(sig, note_line.load());
}

}  // namespace

const std::string* InterruptNote::keep(std::string line) {
    if (line.empty() || line.back() != '\n') line += '\n';
    lines_.push_back(std::move(line));
    return &lines_.back();
}

InterruptNote::InterruptNote(std::string line) {
    spoken.store(false);
    waiting.store(0);
    held.store(false);
    cut_line.store(nullptr);
    wait_line.store(nullptr);
    note_line.store(keep(std::move(line)));
    struct sigaction action {};
    action.sa_handler = on_note_signal;
    ::sigemptyset(&action.sa_mask);
    for (int sig : note_signals) ::sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < note_signals.size(); ++i)
        ::sigaction(note_signals[i], &action, &previous[i]);
}

void InterruptNote::hold(std::string cut_short, std::string waiting_line) {
    cut_line.store(keep(std::move(cut_short)));
    wait_line.store(waiting_line.empty() ? nullptr : keep(std::move(waiting_line)));
    held.store(true);
}

void InterruptNote::say(std::string line) {
    note_line.store(keep(std::move(line)));
    held.store(false);
    if (const int sig = waiting.exchange(0)) speak_and_end(sig, note_line.load());
}

InterruptNote::~InterruptNote() {
    // A signal that waited for a line that never came is acted on with the
    // last one set.
    held.store(false);
    if (const int sig = waiting.exchange(0)) speak_and_end(sig, note_line.load());
    for (std::size_t i = 0; i < note_signals.size(); ++i)
        ::sigaction(note_signals[i], &previous[i], nullptr);
    note_line.store(nullptr);
    cut_line.store(nullptr);
    wait_line.store(nullptr);
}

}  // namespace vyn::sys
