#include "vyn/sys/stop_signals.hpp"
#include "vyn/sys/file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace vyn::sys {

namespace {

constexpr std::array<int, 2> stop_signals{SIGTERM, SIGINT};

// Shared with the handler, so only lock-free atomics.
std::atomic<int> received_signal{0};
std::atomic<int> wake_write_end{-1};
std::atomic<bool> armed{false};
std::array<struct sigaction, stop_signals.size()> previous{};

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    int none = 0;
    received_signal.compare_exchange_strong(none, sig);
    // Never blocks: the pipe is non-blocking, and one byte in it is enough.
    if (int fd = wake_write_end.load(); fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

std::expected<StopSignals, std::error_code> StopSignals::arm() {
    if (armed.exchange(true)) return std::unexpected(std::error_code(EBUSY, std::system_category()));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        auto ec = last_error();
        armed.store(false);
        return std::unexpected(ec);
    }
    received_signal.store(0);
    wake_write_end.store(ends[1]);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    ::sigemptyset(&action.sa_mask);
    // Restarted calls keep the rest of the program unaware of the signal; the
    // waits that must notice it watch the wake descriptor instead.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (std::size_t i = 0; i < stop_signals.size(); ++i)
        ::sigaction(stop_signals[i], &action, &previous[i]);
    return StopSignals(ends[0]);
}

StopSignals::~StopSignals() {
    if (!wake_fd_.valid()) return;
    for (std::size_t i = 0; i < stop_signals.size(); ++i)
        ::sigaction(stop_signals[i], &previous[i], nullptr);
    // The handler reads the write end itself, so it stays a plain descriptor.
    ::close(wake_write_end.exchange(-1));
    wake_fd_.reset();
    armed.store(false);
}

int StopSignals::received() const noexcept {
    return received_signal.load();
}

}  // namespace vyn::sys
