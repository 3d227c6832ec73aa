#include "vyn/sys/spawn_fed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

namespace {

enum class FeedEnd { Written, Closed, OutOfTime };

// A reader that closes its end early makes the write fail with EPIPE and the
// kernel send SIGPIPE to the writing thread, which ends the process unless it
// ignores the signal. The caller's disposition is not ours to rely on: the
// signal is blocked while the text is fed and a SIGPIPE the feed raised is
// taken before the mask is restored.
class PipeSignalHeld {
  public:
    PipeSignalHeld() {
        ::sigemptyset(&pipe_);
        ::sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        ::sigemptyset(&pending);
        already_pending_ = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~PipeSignalHeld() {
        if (!already_pending_) {
            timespec none{};
            while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t saved_{};
    bool already_pending_ = false;
};

// Non-blocking writes between waits for room, so that the bound holds however
// slowly the reader takes the text.
FeedEnd feed_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return FeedEnd::Closed;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return FeedEnd::OutOfTime;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return FeedEnd::Closed;
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP))) return FeedEnd::Closed;
    }
    return FeedEnd::Written;
}

}  // namespace

std::expected<FedStart, std::error_code> spawn_fed(SpawnSpec launch, std::string_view input,
                                                   std::chrono::milliseconds bound) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    launch.input_fd = read_end.get();
    auto child = spawn_child(launch);
    read_end.reset();
    if (!child) return std::unexpected(child.error());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const int flags = ::fcntl(write_end.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK);
    const FeedEnd end = [&] {
        PipeSignalHeld held;
        return feed_until(write_end.get(), input, deadline);
    }();
    if (end == FeedEnd::OutOfTime) {
        // Killed before the pipe closes: it never reads an end after part of the text.
        child->kill();
        return FedStart::TimedOut;
    }
    return FedStart::Fed;
}

}  // namespace vyn::sys
