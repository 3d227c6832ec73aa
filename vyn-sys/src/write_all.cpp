#include "vyn/sys/write_all.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vyn::sys {

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<StoppableWrite, std::error_code> write_all_stoppable(int fd, std::string_view bytes,
                                                                   int wake_fd,
                                                                   const std::function<void()>& before_wait) {
    StoppableWrite progress;
    bool waited = false;
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    while (!bytes.empty()) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        // A look without waiting first, so that the caller hears of the wait
        // before it starts.
        int ready = ::poll(fds, count, 0);
        if (ready == 0) {
            if (!waited && before_wait) before_wait();
            waited = true;
            ready = ::poll(fds, count, -1);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        if (count == 2 && fds[1].revents != 0) {
            progress.stopped = true;
            return progress;
        }
        if (fds[0].revents == 0) continue;
        // Room was reported: a pipe then takes PIPE_BUF bytes without blocking.
        // An error or hang-up is left for the write to report.
        const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        progress.written += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return progress;
}

}  // namespace vyn::sys
