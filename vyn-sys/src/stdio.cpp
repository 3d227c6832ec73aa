#include "vyn/sys/stdio.hpp"

#include <unistd.h>

#include <cerrno>

namespace vyn::sys {

namespace {
int fd_of(StdStream stream) { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

std::expected<void, std::error_code> write_std(StdStream stream, std::string_view text) {
    const int fd = fd_of(stream);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool std_is_terminal(StdStream stream) { return ::isatty(fd_of(stream)) == 1; }

}  // namespace vyn::sys
