/*
 * Puts the terminal on stdin into raw mode and guarantees one restore, turns window resizes into
 * readable bytes on a pipe, and waits on several descriptors at once. Signal handlers cannot be
 * given an object, so both parts keep their state in globals, and each allows one holder per
 * process. Atomic flags decide who acts: for raw mode, whichever of handler and restore takes
 * `tty_held` first puts the settings back.
 */
#include "vyn/sys/tty_screen.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vyn/sys/terminal.hpp"

namespace vyn::sys {

namespace {

// By default these end the process, which would leave the terminal raw.
constexpr std::array<int, 4> tty_fatal_signals{SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Shared with the signal handler: written before `tty_held` is set and left
// alone while it is.
termios tty_saved{};
// A fixed buffer, as a signal handler must not allocate.
std::array<char, 256> tty_leave{};
std::size_t tty_leave_len = 0;
std::atomic<bool> tty_held{false};
std::array<struct sigaction, tty_fatal_signals.size()> tty_previous{};

// Uses only calls allowed in a signal handler. The signal is blocked while its handler runs, so
// the raised one stays pending and ends the process on return.
extern "C" void on_tty_fatal_signal(int sig) {
    if (tty_held.exchange(false)) {
        (void)::tcsetattr(STDIN_FILENO, TCSANOW, &tty_saved);
        if (tty_leave_len > 0) (void)!::write(STDOUT_FILENO, tty_leave.data(), tty_leave_len);
    }
    // Ended the way the signal would have ended it without us.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

std::atomic<int> resize_write_end{-1};
std::atomic<bool> resize_armed{false};
struct sigaction resize_previous {};

extern "C" void on_resize_signal(int) {
    // The handler may run between a failed call and the check of its errno.
    const int saved = errno;
    // Turns the signal into a byte, so a poll loop sees a resize like any other input. A full pipe
    // drops the byte, but then the read end is already readable.
    if (int fd = resize_write_end.load(); fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

std::error_code tty_errno() {
    return std::error_code(errno, std::system_category());
}

}  // namespace

// Switches stdin to raw mode until the returned object is restored or destroyed. `leave` holds
// bytes that the handler writes to stdout when a fatal signal ends the process; restore does not
// write them. More than 256 bytes give EINVAL, a second holder EBUSY.
std::expected<RawTerminal, std::error_code> RawTerminal::enter(std::string_view leave) {
    if (leave.size() > tty_leave.size())
        return std::unexpected(std::error_code(EINVAL, std::system_category()));
    if (tty_held.load()) return std::unexpected(std::error_code(EBUSY, std::system_category()));
    termios before{};
    if (::tcgetattr(STDIN_FILENO, &before) != 0) return std::unexpected(tty_errno());
    termios raw = before;
    // Input arrives as typed: Enter stays a carriage return, and Ctrl-S and Ctrl-Q come through as
    // bytes.
    raw.c_iflag &= static_cast<tcflag_t>(~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
    // Without output processing "\n" moves down but not back to column 0, so lines need "\r\n".
    raw.c_oflag &= static_cast<tcflag_t>(~OPOST);
    // No echo, no waiting for a full line, and Ctrl-C is read as byte 3 where it would have raised
    // SIGINT.
    raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
    raw.c_cflag &= static_cast<tcflag_t>(~(CSIZE | PARENB));
    raw.c_cflag |= CS8;
    // A read returns as soon as one byte is there, with no timer.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tty_saved = before;
    if (!leave.empty()) std::memcpy(tty_leave.data(), leave.data(), leave.size());
    tty_leave_len = leave.size();
    struct sigaction action {};
    action.sa_handler = on_tty_fatal_signal;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < tty_fatal_signals.size(); ++i)
        ::sigaction(tty_fatal_signals[i], &action, &tty_previous[i]);
    // Set before the terminal changes, so a signal right after the change already finds something
    // to restore.
    tty_held.store(true);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        auto ec = tty_errno();
        tty_held.store(false);
        for (std::size_t i = 0; i < tty_fatal_signals.size(); ++i)
            ::sigaction(tty_fatal_signals[i], &tty_previous[i], nullptr);
        return std::unexpected(ec);
    }
    RawTerminal held;
    held.held_ = true;
    return held;
}

// The source gives up its claim, or its destructor would end raw mode under the new holder.
RawTerminal::RawTerminal(RawTerminal&& other) noexcept : held_(other.held_) {
    other.held_ = false;
}

RawTerminal::~RawTerminal() {
    (void)restore();
}

// Does nothing on a second call. The destructor discards the error, so a caller who wants it must
// call this first.
std::expected<void, std::error_code> RawTerminal::restore() {
    if (!held_) return {};
    held_ = false;
    std::expected<void, std::error_code> result;
    // Taken back before the settings, so a signal in between cannot write the
    // leave bytes a second time.
    if (tty_held.exchange(false))
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &tty_saved) != 0) result = std::unexpected(tty_errno());
    // The handlers go last, so until then a fatal signal is still met by ours.
    for (std::size_t i = 0; i < tty_fatal_signals.size(); ++i)
        ::sigaction(tty_fatal_signals[i], &tty_previous[i], nullptr);
    return result;
}

// Zero sizes are passed on as reported; a descriptor that is no terminal gives an error.
std::expected<TermSize, std::error_code> terminal_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(tty_errno());
    return TermSize{ws.ws_row, ws.ws_col};
}

// Starts catching SIGWINCH. There is one handler and one pipe for the process, so a second call
// gives EBUSY until the first object is destroyed.
std::expected<ResizeSignal, std::error_code> ResizeSignal::arm() {
    if (resize_armed.exchange(true)) return std::unexpected(std::error_code(EBUSY, std::system_category()));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        auto ec = tty_errno();
        resize_armed.store(false);
        return std::unexpected(ec);
    }
    // Stored before the handler goes in, so the first signal finds the pipe.
    resize_write_end.store(ends[1]);
    struct sigaction action {};
    action.sa_handler = on_resize_signal;
    ::sigemptyset(&action.sa_mask);
    // Interrupted reads resume by themselves; poll still returns EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &action, &resize_previous);
    ResizeSignal armed;
    armed.read_end_ = Fd(ends[0]);
    armed.armed_ = true;
    return armed;
}

ResizeSignal::ResizeSignal(ResizeSignal&& other) noexcept
    : read_end_(std::move(other.read_end_)), armed_(other.armed_) {
    other.armed_ = false;
}

// The order matters: handler off, then the write end withdrawn and closed, and only then is the
// slot free for another arm.
ResizeSignal::~ResizeSignal() {
    if (!armed_) return;
    ::sigaction(SIGWINCH, &resize_previous, nullptr);
    ::close(resize_write_end.exchange(-1));
    read_end_.reset();
    resize_armed.store(false);
}

// Empties the pipe, so many resizes become one wake-up. The read end is non-blocking, and the loop
// stops once nothing is left.
void ResizeSignal::drain() const {
    std::array<char, 64> sink{};
    while (::read(read_end_.get(), sink.data(), sink.size()) > 0) {
    }
}

// Gives the index of the first ready descriptor, so earlier entries win when several are ready;
// wait_input relies on that. Empty means the timeout passed, and no timeout waits without limit.
std::expected<std::optional<std::size_t>, std::error_code> wait_readable(
    std::span<const int> fds, std::optional<std::chrono::milliseconds> timeout) {
    std::vector<pollfd> polled;
    polled.reserve(fds.size());
    for (int fd : fds)
        polled.push_back(pollfd{fd, POLLIN, 0});
    for (;;) {
        const int wait_ms = timeout ? static_cast<int>(timeout->count()) : -1;
        const int ready = ::poll(polled.data(), polled.size(), wait_ms);
        if (ready < 0) {
            // A resize lands here as EINTR; its byte is already in the pipe.
            if (errno == EINTR) continue;
            return std::unexpected(tty_errno());
        }
        if (ready == 0) return std::optional<std::size_t>{};
        // Any event counts, hang-up and error included, so a closed peer does not keep the caller
        // waiting.
        for (std::size_t i = 0; i < polled.size(); ++i)
            if (polled[i].revents != 0) return std::optional<std::size_t>{i};
    }
}

// One read of at most `max` bytes; for a non-zero `max`, an empty string means end of input.
std::expected<std::string, std::error_code> read_some(int fd, std::size_t max) {
    std::string buffer(max, '\0');
    auto got = read_input(fd, buffer);
    if (!got) return std::unexpected(got.error());
    buffer.resize(*got);
    return buffer;
}

}  // namespace vyn::sys
