/*
 * Reports which watched files were written to, using one non-blocking inotify descriptor. add()
 * returns the watch number that take() later lists and remove() accepts, so the caller keeps the
 * mapping from number to path. Each take() handles one buffer of events, and more may stay queued
 * for the next call.
 */
#include "vyn/sys/growth_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vyn::sys {

Result<GrowthWatch> GrowthWatch::open() {
    Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!in) return std::unexpected(last_error());
    return GrowthWatch(std::move(in));
}

Result<int> GrowthWatch::add(const std::filesystem::path& path) const {
    const int watch = ::inotify_add_watch(inotify_.get(), path.c_str(), IN_MODIFY | IN_DONT_FOLLOW);
    if (watch < 0) return std::unexpected(last_error());
    return watch;
}

void GrowthWatch::remove(int watch) const noexcept {
    (void)::inotify_rm_watch(inotify_.get(), watch);
}

Result<GrowthWatch::Written> GrowthWatch::take() const {
    alignas(inotify_event) char buf[8192];
    Written written;
    ssize_t n = -1;
    while ((n = ::read(inotify_.get(), buf, sizeof buf)) < 0) {
        // An empty queue is no error: the result has no watches and lost unset.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return written;
        if (errno != EINTR) return std::unexpected(last_error());
    }
    for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // The kernel dropped events, so the list may miss files. The overflow event belongs to no
        // watch and adds none.
        if (ev->mask & IN_Q_OVERFLOW) written.lost = true;
        // Several writes to one file in the same batch list its watch once.
        if ((ev->mask & IN_MODIFY) && std::find(written.watches.begin(), written.watches.end(), ev->wd) ==
                                          written.watches.end())
            written.watches.push_back(ev->wd);
    }
    return written;
}

}  // namespace vyn::sys
