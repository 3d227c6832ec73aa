#include "vyn/sys/process_watch.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace vyn::sys {

ProcessWatch::ProcessWatch(Pid pid) : pid_(pid) {
    if (!pid_in_range(pid)) {
        gone_at_open_ = true;
        return;
    }
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd >= 0)
        handle_.reset(static_cast<int>(fd));
    else if (errno == ESRCH)
        gone_at_open_ = true;
}

bool ProcessWatch::gone() const {
    if (gone_at_open_) return true;
    if (!handle_) return !pid_alive(pid_);
    // The handle turns readable when its process ends.
    ::pollfd p{handle_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool ProcessWatch::wait_gone(std::chrono::milliseconds bound) const {
    if (gone()) return true;
    if (!handle_) return false;
    ::pollfd p{handle_.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(bound.count()));
    return gone();
}

bool ProcessWatch::reaped() const {
    if (gone_at_open_) return true;
    if (!handle_) return ::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH;
    // A null signal reaches a zombie still; through the handle, never a later
    // process given the same id.
    return ::syscall(SYS_pidfd_send_signal, handle_.get(), 0, nullptr, 0) != 0 && errno == ESRCH;
}

bool ProcessWatch::wait_reaped(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (reaped()) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int slice = static_cast<int>(std::min(left, reap_look).count());
        if (!handle_) {
            ::poll(nullptr, 0, slice);
            continue;
        }
        // Readable once it has ended; hung up once it has been reaped.
        ::pollfd p{handle_.get(), 0, 0};
        (void)::poll(&p, 1, slice);
    }
}

}  // namespace vyn::sys
