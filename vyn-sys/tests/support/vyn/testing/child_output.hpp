#pragma once
// What child processes write to pipes, taken while they run. A test that waits
// for a child before reading its pipe, or reads one pipe to its end before the
// other, stops for good once the child has more to write than a pipe holds
// (64 KiB): the child waits for a reader that waits for it. Here every pipe is
// read at once, the child's input is fed as it takes it, and the children are
// reaped only once their pipes are done.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/testing/children.hpp"

namespace vyn::test_support {

struct CaptureRequest {
    std::vector<int> outputs{};     // read ends; each is read to its end, then closed
    std::vector<pid_t> children{};  // reaped once every output has ended
    int input = -1;                 // a write end the children read; closed once `input_text` is in
    std::string_view input_text{};
};

struct ChildOutput {
    std::vector<std::string> outputs;  // what each read end gave, in the order asked
    std::vector<int> exit_codes;       // per child: its exit code, 128 + the signal that ended it, or -1
};

namespace detail {

// A child that stops reading its input must not end the test with SIGPIPE: the
// signal is held for this thread while it writes, and one that it raised is taken.
class HoldSigpipe {
  public:
    HoldSigpipe() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
    }
    ~HoldSigpipe() {
        if (!sigismember(&old_, SIGPIPE)) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipe_only_, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    HoldSigpipe(const HoldSigpipe&) = delete;
    HoldSigpipe& operator=(const HoldSigpipe&) = delete;

  private:
    sigset_t pipe_only_{};
    sigset_t old_{};
};

}  // namespace detail

inline ChildOutput capture_output(const CaptureRequest& request) {
    ChildOutput got;
    got.outputs.resize(request.outputs.size());
    detail::HoldSigpipe hold;

    // Slot i < outputs is a read end; the last slot, when there is one, the input.
    std::vector<pollfd> fds;
    for (int fd : request.outputs)
        fds.push_back({fd, POLLIN, 0});
    std::string_view input_left = request.input_text;
    int input = request.input;
    if (input >= 0 && input_left.empty()) {
        ::close(input);
        input = -1;
    }
    if (input >= 0) {
        ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
        fds.push_back({input, POLLOUT, 0});
    }
    auto close_slot = [&](std::size_t i) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips a negative descriptor
    };

    std::size_t open = fds.size();
    char buf[16384];
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (i >= request.outputs.size()) {
                ssize_t n = ::write(fds[i].fd, input_left.data(), input_left.size());
                if (n > 0) input_left.remove_prefix(static_cast<std::size_t>(n));
                const bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
                if (input_left.empty() || failed) {
                    close_slot(i);
                    --open;
                }
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                got.outputs[i].append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_slot(i);
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);

    got.exit_codes = wait_children(request.children);
    return got;
}

}  // namespace vyn::test_support
