/*
 * Writes text to standard output or error and reads standard input to its end, in variants that
 * differ in how they treat a read error or a long input. The reads go straight to the descriptor,
 * so bytes already held in a stdio or iostream buffer are not seen here.
 */
#include "vyn/sys/stdio.hpp"
#include "vyn/sys/stdin_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vyn/sys/write_all.hpp"

namespace vyn::sys {

namespace {
int fd_of(StdStream stream) {
    return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
}
}  // namespace

std::expected<void, std::error_code> write_std(StdStream stream, std::string_view text) {
    return write_all(fd_of(stream), text);
}

std::expected<StoppableWrite, std::error_code> write_std_stoppable(StdStream stream, std::string_view text,
                                                                   int wake_fd,
                                                                   const std::function<void()>& before_wait) {
    return write_all_stoppable(fd_of(stream), text, wake_fd, before_wait);
}

std::string read_stdin_all() {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of input and a read error both end here: the caller gets what came before and cannot
        // tell the two apart.
        return text;
    }
}

std::string read_stdin_up_to(std::size_t most) {
    std::string text;
    char buf[65536];
    while (text.size() <= most) {
        // Asks for one byte more than `most`, so that a result longer than `most` shows the input
        // was too long. With most = 10 and 8 bytes held, want is 3.
        const std::size_t want = std::min(sizeof buf, most + 1 - text.size());
        const ssize_t n = ::read(STDIN_FILENO, buf, want);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return text;
}

std::expected<std::string, std::error_code> read_stdin_checked() {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return text;
        if (errno == EINTR) continue;
        // Text read before the error is dropped.
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
}

bool std_is_terminal(StdStream stream) {
    return ::isatty(fd_of(stream)) == 1;
}

int std_descriptor(StdStream stream) {
    return fd_of(stream);
}

}  // namespace vyn::sys
