/*
 * Waits for names to appear, vanish or be replaced in one directory. The open variants choose the
 * inotify events and the name filter, and open_mask() pairs the inotify descriptor with an
 * eventfd. The wait calls share one loop that polls both, so a stop request can end a blocked
 * wait. A batch of events collapses into one result that does not say which name changed.
 */
#include "vyn/sys/name_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vyn::sys {

Result<NameWatch> NameWatch::open(const std::filesystem::path& dir, std::string name) {
    return open(dir, std::vector<std::string>{std::move(name)});
}

Result<NameWatch> NameWatch::open(const std::filesystem::path& dir, std::vector<std::string> names) {
    return open_mask(dir, std::move(names), false, IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE);
}

Result<NameWatch> NameWatch::open_arrivals(const std::filesystem::path& dir) {
    // IN_CREATE fires when the name appears, which may be before its content has been written.
    return open_mask(dir, {}, true, IN_MOVED_TO | IN_CREATE);
}

Result<NameWatch> NameWatch::open_arrival(const std::filesystem::path& dir, std::string name) {
    return open_mask(dir, std::vector<std::string>{std::move(name)}, false, IN_MOVED_TO | IN_CREATE);
}

Result<NameWatch> NameWatch::open_mask(const std::filesystem::path& dir, std::vector<std::string> names, bool any,
                                       std::uint32_t mask) {
    Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!in) return std::unexpected(last_error());
    // The self events let a wait report that the directory itself was deleted or moved. IN_ONLYDIR
    // makes opening fail when the path is not a directory.
    if (::inotify_add_watch(in.get(), dir.c_str(), mask | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
        return std::unexpected(last_error());
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected(last_error());
    return NameWatch(std::move(in), std::move(wake), std::move(names), any);
}

Result<NameWatch::Change> NameWatch::wait(std::stop_token stop) {
    return wait_until(std::move(stop), std::nullopt);
}

Result<NameWatch::Change> NameWatch::wait_for(std::stop_token stop, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so interrupted polls and unrelated events do not extend the
    // limit.
    return wait_until(std::move(stop), std::chrono::steady_clock::now() + limit);
}

Result<NameWatch::Change> NameWatch::wait_until(std::stop_token stop,
                                                std::optional<std::chrono::steady_clock::time_point> until) {
    // Runs on the thread that requests the stop, or right here if that has already happened. It
    // uses this object's eventfd, so the object must stay in place until the wait returns.
    std::stop_callback on_stop(stop, [this] {
        std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    });
    alignas(inotify_event) char buf[4096];
    for (;;) {
        if (stop.stop_requested()) return Change::Stopped;
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int timeout = -1;
        if (until) {
            // Rounded up so that 0.4 ms left polls for 1 ms; rounding down would give 0 and end
            // the wait early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Change::TimedOut;
            // Capped to fit poll's int: 1 << 30 ms is about 12 days, after which the loop computes
            // the remainder and polls again.
            timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
        }
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (ready == 0) continue;  // the deadline is looked at again above
        if (fds[1].revents != 0) {
            // Drained so that a later wait with a fresh stop token does not end at once.
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
            if (stop.stop_requested()) return Change::Stopped;
            continue;
        }
        ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(last_error());
        }
        bool changed = false;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // Ends the wait at once, even when an earlier event in the same buffer matched a name.
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) return Change::Gone;
            // Events were dropped and a watched name may have been among them, so this counts as a
            // change.
            if (ev->mask & IN_Q_OVERFLOW) changed = true;
            // Only events about an entry inside the directory carry a name; those about the
            // directory itself have length 0.
            if (ev->len > 0 && any_) changed = true;
            if (ev->len > 0)
                for (const auto& name : names_)
                    if (std::strcmp(ev->name, name.c_str()) == 0) changed = true;
        }
        // A batch with no match goes back to polling for whatever time is left.
        if (changed) return Change::Changed;
    }
}

}  // namespace vyn::sys
