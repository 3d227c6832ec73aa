#include "vyn/sys/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace vyn::sys {

namespace {

std::error_code terminal_errno() {
    return std::error_code(errno, std::system_category());
}

std::optional<TerminalSize> size_of(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    if (ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return TerminalSize{ws.ws_col, ws.ws_row};
}

}  // namespace

std::optional<TerminalSize> terminal_size() {
    if (auto out = size_of(STDOUT_FILENO)) return out;
    return size_of(STDIN_FILENO);
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::expected<InputWait, std::error_code> wait_input(int fd, const WakeEvent& wake,
                                                     std::optional<std::chrono::milliseconds> bound) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int timeout = bound ? static_cast<int>(bound->count()) : -1;
    for (;;) {
        const int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(terminal_errno());
        }
        if (n == 0) return InputWait::TimedOut;
        if (fds[1].revents != 0) return InputWait::Woken;
        if (fds[0].revents != 0) return InputWait::Ready;
    }
}

std::expected<std::size_t, std::error_code> read_input(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(terminal_errno());
    }
}

}  // namespace vyn::sys
