#include "vyn/sys/interrupt_note.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace vyn::sys {

namespace {

constexpr std::array<int, 3> note_signals{SIGINT, SIGTERM, SIGHUP};

// Read by the handler, so only lock-free atomics: the text stays owned by the
// note that armed it, which disarms before it lets the text go.
std::atomic<const char*> note_text{nullptr};
std::atomic<std::size_t> note_size{0};
std::array<struct sigaction, note_signals.size()> previous{};

extern "C" void on_note_signal(int sig) {
    const char* text = note_text.load();
    std::size_t left = note_size.load();
    while (text && left > 0) {
        const ssize_t n = ::write(2, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
    // Ended by the signal itself, as it would have been without the note.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
}

}  // namespace

InterruptNote::InterruptNote(std::string line) : line_(std::move(line)) {
    if (line_.empty() || line_.back() != '\n') line_ += '\n';
    note_size.store(0);
    note_text.store(line_.c_str());
    note_size.store(line_.size());
    struct sigaction action {};
    action.sa_handler = on_note_signal;
    ::sigemptyset(&action.sa_mask);
    for (int sig : note_signals) ::sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < note_signals.size(); ++i)
        ::sigaction(note_signals[i], &action, &previous[i]);
}

InterruptNote::~InterruptNote() {
    for (std::size_t i = 0; i < note_signals.size(); ++i)
        ::sigaction(note_signals[i], &previous[i], nullptr);
    note_size.store(0);
    note_text.store(nullptr);
}

}  // namespace vyn::sys
