#include "vyn/sys/process_watch.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace vyn::sys
