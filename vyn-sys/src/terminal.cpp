/*
 * Finds the size of the terminal and waits for input or a wake, building on the descriptor-level
 * calls of tty_screen.
 */
#include "vyn/sys/terminal.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "vyn/sys/tty_screen.hpp"

namespace vyn::sys {

namespace {

std::optional<TermSize> size_of(int fd) {
    auto size = terminal_size(fd);
    // A terminal that was never given a size reports zeros, which counts as no answer.
    if (!size || size->cols == 0 || size->rows == 0) return std::nullopt;
    return *size;
}

}  // namespace

std::optional<TermSize> terminal_size() {
    // With output redirected, stdin may still be the terminal.
    if (auto out = size_of(STDOUT_FILENO)) return out;
    return size_of(STDIN_FILENO);
}

std::expected<InputWait, std::error_code> wait_input(int fd, const WakeEvent& wake,
                                                     std::optional<std::chrono::milliseconds> bound) {
    // The wake first: a stop asked for wins over input that is also there.
    const std::array<int, 2> fds{wake.fd(), fd};
    auto ready = wait_readable(fds, bound);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return InputWait::TimedOut;
    // The value is an index into `fds`: 0 is the wake, 1 the input.
    return **ready == 0 ? InputWait::Woken : InputWait::Ready;
}

// For a non-empty buffer, 0 means end of input.
std::expected<std::size_t, std::error_code> read_input(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
    }
}

}  // namespace vyn::sys
