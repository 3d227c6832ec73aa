#include "vyn/sys/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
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

struct RawTerminal::Saved {
    termios before{};
};

std::expected<RawTerminal, std::error_code> RawTerminal::enter() {
    termios before{};
    if (::tcgetattr(STDIN_FILENO, &before) != 0) return std::unexpected(terminal_errno());
    termios raw = before;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return std::unexpected(terminal_errno());
    RawTerminal held;
    held.saved_ = new Saved{before};
    return held;
}

RawTerminal::RawTerminal(RawTerminal&& other) noexcept : saved_(other.saved_) {
    other.saved_ = nullptr;
}

RawTerminal::~RawTerminal() {
    if (!saved_) return;
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->before);
    delete saved_;
}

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
