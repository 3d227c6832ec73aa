#include "vyn/sys/bounded_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "vyn/sys/process.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/sys/write_all.hpp"

namespace vyn::sys {
namespace {

using Clock = std::chrono::steady_clock;

// How long killed descendants that came back to this process (a subreaper,
// like the daemon) get to end, so they are reaped rather than left as zombies.
constexpr std::uint32_t capture_adopted_reap_ms = 1000;

std::error_code capture_errno(int err = errno) {
    return {err, std::system_category()};
}

struct CapturePipe {
    Fd read;
    Fd write;
};

std::expected<CapturePipe, std::error_code> capture_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(capture_errno());
    return CapturePipe{Fd(fds[0]), Fd(fds[1])};
}

// Reads a pipe until its end, or until `stop_fd` hangs up. A read error ends
// the reading; what was read stays.
std::string read_until_end(const Fd& pipe, int stop_fd) {
    std::string buf;
    std::vector<char> chunk(64 * 1024);
    pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return buf;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
            if (n > 0) {
                buf.append(chunk.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return buf;
        }
        if (fds[1].revents != 0) return buf;
    }
}

// The threads of one run and the pipe that stops them: closing its write end
// wakes every one of them at once.
class CaptureThreads {
  public:
    CaptureThreads() = default;
    CaptureThreads(const CaptureThreads&) = delete;
    CaptureThreads& operator=(const CaptureThreads&) = delete;
    ~CaptureThreads() { stop_and_join(); }

    std::expected<void, std::error_code> start(PipedProcess& child, std::string input) {
        auto stop = capture_pipe();
        if (!stop) return std::unexpected(stop.error());
        stop_read_ = std::move(stop->read);
        stop_write_ = std::move(stop->write);
        const int stop_fd = stop_read_.get();
        try {
            out_ = start_reader(out_reader_, std::move(child.output), stop_fd, "bounded-out");
            err_ = start_reader(err_reader_, std::move(child.error), stop_fd, "bounded-err");
            if (child.input.valid()) {
                writer_ = std::jthread([fd = std::move(child.input), bytes = std::move(input), stop_fd] {
                    set_thread_name("bounded-in");
                    // The child may stop reading and close its end; the write
                    // then fails with EPIPE and the writing ends. With SIGPIPE
                    // blocked here the signal the kernel directs at this thread
                    // stays pending and dies with it, whatever the process's
                    // disposition.
                    sigset_t pipe_signal;
                    ::sigemptyset(&pipe_signal);
                    ::sigaddset(&pipe_signal, SIGPIPE);
                    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
                    (void)write_all_stoppable(fd.get(), bytes, stop_fd, {});
                });
            }
        } catch (const std::system_error& e) {
            return std::unexpected(e.code());
        }
        return {};
    }

    // Both readers done by `deadline`.
    bool outputs_ended_by(Clock::time_point deadline) const {
        return out_.wait_until(deadline) == std::future_status::ready &&
               err_.wait_until(deadline) == std::future_status::ready;
    }

    void stop_and_join() {
        stop_write_.reset();
        for (auto* t : {&out_reader_, &err_reader_, &writer_})
            if (t->joinable()) t->join();
    }

    std::string take_out() { return out_.valid() ? out_.get() : std::string(); }
    std::string take_err() { return err_.valid() ? err_.get() : std::string(); }

  private:
    static std::future<std::string> start_reader(std::jthread& thread, Fd pipe, int stop_fd,
                                                 std::string_view name) {
        std::promise<std::string> result;
        auto future = result.get_future();
        thread = std::jthread([pipe = std::move(pipe), stop_fd, name, result = std::move(result)]() mutable {
            set_thread_name(name);
            std::string got;
            try {
                got = read_until_end(pipe, stop_fd);
            } catch (...) {
                // Out of memory: the reader gives what it has, which is nothing.
            }
            result.set_value(std::move(got));
        });
        return future;
    }

    Fd stop_read_;
    Fd stop_write_;
    std::future<std::string> out_;
    std::future<std::string> err_;
    std::jthread out_reader_;
    std::jthread err_reader_;
    std::jthread writer_;
};

// Kills the child's group (and, while the child is unreaped, every process
// below it, some of which may have left the group) and reaps the child.
void end_run(ChildProcess& process, bool walk_tree) {
    const Pid pid = process.pid();
    std::vector<Pid> below;
    if (walk_tree) below = process_descendants(pid);
    (void)kill_process_group(pid, SIGKILL);
    for (Pid p : below)
        terminate_process(p);
    process.kill();
    (void)process.wait_status(0xFFFFFFFFu);
    if (!below.empty()) reap_adopted(below, capture_adopted_reap_ms);
}

Clock::time_point deadline_after(Clock::time_point start, std::chrono::nanoseconds budget) {
    if (budget <= std::chrono::nanoseconds::zero()) return start;
    if (budget >= Clock::time_point::max() - start) return Clock::time_point::max();
    return start + std::chrono::duration_cast<Clock::duration>(budget);
}

BoundedCapture timed_out() {
    BoundedCapture run;
    run.end = BoundedCapture::End::TimedOut;
    return run;
}

}  // namespace

std::expected<PipedProcess, std::error_code> spawn_piped_process(SpawnSpec spec, bool with_input) {
    std::optional<CapturePipe> in;
    if (with_input) {
        auto made = capture_pipe();
        if (!made) return std::unexpected(made.error());
        in = std::move(*made);
    }
    auto out = capture_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = capture_pipe();
    if (!err) return std::unexpected(err.error());
    spec.input_fd = in ? std::optional<int>(in->read.get()) : std::nullopt;
    spec.output_fd = out->write.get();
    spec.error_fd = err->write.get();
    spec.group = SpawnGroup::OwnGroup;
    auto child = spawn_child(spec);
    if (!child) return std::unexpected(child.error());
    // The child's ends close here, so its end of life is the pipes' end.
    return PipedProcess{std::move(*child), in ? std::move(in->write) : Fd(), std::move(out->read),
                        std::move(err->read)};
}

std::expected<BoundedCapture, std::error_code> wait_captured(PipedProcess child, std::string input,
                                                             std::chrono::nanoseconds budget,
                                                             std::chrono::milliseconds check_interval) {
    const auto interval = std::max(check_interval, std::chrono::milliseconds(1));
    const auto deadline = deadline_after(Clock::now(), budget);
    CaptureThreads threads;
    if (auto started = threads.start(child, std::move(input)); !started) {
        end_run(child.process, true);
        return std::unexpected(started.error());
    }
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto step = std::clamp(left, std::chrono::milliseconds::zero(), interval);
        auto ended = child.process.wait_ended(static_cast<std::uint32_t>(step.count()));
        if (!ended) {
            // The child's id can no longer be trusted for a walk of its tree;
            // its group is still ended.
            end_run(child.process, false);
            return std::unexpected(ended.error());
        }
        if (*ended) break;
        if (Clock::now() >= deadline) {
            end_run(child.process, true);
            return timed_out();
        }
    }
    // The child has ended but is not reaped yet, so its group id is still
    // ours to signal: a descendant that kept a pipe open past the budget is
    // killed with the group.
    if (!threads.outputs_ended_by(deadline)) {
        end_run(child.process, false);
        return timed_out();
    }
    auto status = child.process.wait_status(0);
    threads.stop_and_join();
    if (!status) return std::unexpected(status.error());
    BoundedCapture run;
    run.out = threads.take_out();
    run.err = threads.take_err();
    if (*status) run.status = **status;
    return run;
}

}  // namespace vyn::sys
