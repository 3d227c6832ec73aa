/*
 * Registers descriptors with an epoll instance under a caller-chosen 64-bit key and reports
 * readiness by that key, not by descriptor. Adding and arming share one helper and differ only in
 * the operation they pass; waiting copies the kernel's events into the caller's span. A process
 * can be watched too, through the pidfd opened at the end.
 */
#include "vyn/sys/event_poll.hpp"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "vyn/sys/file.hpp"

namespace vyn::sys {

namespace {

std::uint32_t epoll_events(Interest interest) {
    switch (interest) {
        case Interest::Read:
            return EPOLLIN;
        case Interest::ReadOnce:
            return EPOLLIN | EPOLLONESHOT;
        case Interest::WriteOnce:
            return EPOLLOUT | EPOLLONESHOT;
        case Interest::None:
            // A one-shot set with nothing in it reports nothing, not even a hang-up.
            return EPOLLONESHOT;
    }
    return 0;
}

std::expected<void, std::error_code> control(int poll_fd, int op, int fd, Interest interest, std::uint64_t key) {
    ::epoll_event event{};
    event.events = epoll_events(interest);
    event.data.u64 = key;
    if (::epoll_ctl(poll_fd, op, fd, &event) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::expected<EventPoll, std::error_code> EventPoll::create() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return EventPoll(fd);
}

std::expected<void, std::error_code> EventPoll::add(int fd, Interest interest, std::uint64_t key) const {
    return control(fd_.get(), EPOLL_CTL_ADD, fd, interest, key);
}

// After a one-shot interest has reported, the descriptor stays registered but silent until armed
// again. The key is replaced too, so pass it each time.
std::expected<void, std::error_code> EventPoll::arm(int fd, Interest interest, std::uint64_t key) const {
    return control(fd_.get(), EPOLL_CTL_MOD, fd, interest, key);
}

void EventPoll::remove(int fd) const noexcept {
    (void)::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

std::expected<std::size_t, std::error_code> EventPoll::wait(std::span<PollEvent> out,
                                                            std::optional<std::chrono::milliseconds> timeout) const {
    std::array<::epoll_event, 64> events;
    // One call yields at most 64 events; out must hold at least one, since epoll_wait rejects a
    // maximum of 0.
    const int max = static_cast<int>(std::min(out.size(), events.size()));
    // Clamped before narrowing to int: -5 becomes 0 and returns at once, where -1 would wait
    // without limit.
    const int ms = timeout ? static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, 1'000'000)) : -1;
    int n;
    do {
        n = ::epoll_wait(fd_.get(), events.data(), max, ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(last_error());
    for (int i = 0; i < n; ++i) {
        const std::uint32_t e = events[i].events;
        // Hang-up and error need not be asked for, so the last flag can be set alone.
        out[i] = PollEvent{events[i].data.u64, (e & EPOLLIN) != 0, (e & EPOLLOUT) != 0,
                           (e & (EPOLLHUP | EPOLLERR)) != 0};
    }
    return static_cast<std::size_t>(n);
}

std::expected<Fd, std::error_code> process_handle_open(int pid) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return std::unexpected(last_error());
    // pidfds are close-on-exec from the start.
    return Fd(static_cast<int>(fd));
}

}  // namespace vyn::sys
