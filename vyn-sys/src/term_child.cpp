/*
 * Runs a child process with its stdin and stdout on pipes, and waits for it, reaps it or signals
 * its process group. The spawn makes the child leader of its own group, which the signalling
 * relies on. A WakeEvent is a counter behind a descriptor, so another thread can end a wait that
 * also watches a pipe. System calls cut short by a signal are repeated in the reading and waiting
 * functions.
 */
#include "vyn/sys/term_child.hpp"
#include "vyn/sys/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vyn/sys/terminal.hpp"
#include "vyn/sys/write_all.hpp"

extern char** environ;

namespace vyn::sys {

namespace {

// Folds both endings into one number as shells do: exit code 3 gives 3, death by SIGKILL (9) gives
// 137. -1 stands for a status that is neither.
ExitStatus decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// A result of 0 for a non-empty buffer means every write end is closed. On a non-blocking pipe
// with nothing in it the error is EAGAIN.
std::expected<std::size_t, std::error_code> PipeEnd::read(std::span<char> buffer) const {
    for (;;) {
        ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<void, std::error_code> PipeEnd::write_all(std::string_view bytes) const {
    return sys::write_all(fd_.get(), bytes);
}

std::expected<void, std::error_code> PipeEnd::set_nonblocking() const {
    // The flags are read first because F_SETFL replaces them all.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
    return {};
}

// Starts `program` by its path, without a PATH search; argv[0] is passed on as given and must be
// there. A file named by `errors_to` must not exist yet, since O_EXCL makes the spawn fail
// otherwise; without one the child keeps the caller's stderr.
std::expected<PipedChild, std::error_code> spawn_piped(const std::filesystem::path& program,
                                                       const std::vector<std::string>& argv,
                                                       const std::optional<std::filesystem::path>& errors_to) {
    if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(last_error());
    PipeEnd in_read(in[0]);
    PipeEnd in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(last_error());
    PipeEnd out_read(out[0]);
    // The child's two ends are not handed to the caller: out_read reaches end of file only when no
    // process holds out_write any more.
    PipeEnd out_write(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    // dup2 onto 0 and 1 clears close-on-exec on the copies only.
    ::posix_spawn_file_actions_adddup2(&actions, in_read.fd(), 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_write.fd(), 1);
    // Appending, so that where its head is cut to keep it bounded the
    // program's next write lands at the new end, not past a hole.
    if (errors_to)
        ::posix_spawn_file_actions_addopen(&actions, 2, errors_to->c_str(),
                                           O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // Blocked and ignored signals survive an exec. The child therefore starts with nothing blocked
    // and default actions, whatever this thread has set. Group 0 means a new group numbered like
    // the child's pid.
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // Holds pointers into `argv`, which must stay unchanged until the spawn returns; the null
    // entry ends the list.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number and does not report through errno.
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    return PipedChild{std::move(in_write), std::move(out_read), pid};
}

// Blocks until the child has ended but leaves it unreaped (WNOWAIT), so its pid cannot be reused
// and child_reap can still collect the status.
std::expected<void, std::error_code> child_wait_ended(int pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

// Blocks until the child ends and frees its pid; after that the number may belong to another
// process.
std::expected<ExitStatus, std::error_code> child_reap(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return decode_status(status);
}

std::expected<std::optional<ExitStatus>, std::error_code> child_try_reap(int pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // Still running: an empty optional, as opposed to an error.
        if (r == 0) return std::optional<ExitStatus>{};
        if (r > 0) return std::optional<ExitStatus>{decode_status(status)};
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<void, std::error_code> child_signal_group(int pid, int signal) {
    // kill with 0 would reach the caller's own process group.
    if (pid <= 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (::kill(-pid, signal) == 0) return {};
    // No group has this number, so the process itself is tried.
    if (errno != ESRCH) return std::unexpected(last_error());
    if (::kill(pid, signal) == 0) return {};
    return std::unexpected(last_error());
}

// Non-blocking, so neither signal nor drain can hold up its thread. Signals add up: three of them
// make the counter 3, and one drain sets it back to 0.
std::expected<WakeEvent, std::error_code> WakeEvent::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(last_error());
    return WakeEvent(fd);
}

void WakeEvent::signal() const noexcept {
    std::uint64_t one = 1;
    // A full counter already wakes every waiter; nothing to retry.
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::drain() const noexcept {
    std::uint64_t count = 0;
    // Non-blocking: nothing signalled leaves nothing to read.
    [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
}

// True when `fd` is ready, false when woken. The wake is not drained here, so later waits return
// at once until someone drains it.
std::expected<bool, std::error_code> wait_readable(int fd, const WakeEvent& wake) {
    auto ready = wait_input(fd, wake, std::nullopt);
    if (!ready) return std::unexpected(ready.error());
    return *ready == InputWait::Ready;
}

std::expected<bool, std::error_code> wait_readable_for(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
        ::pollfd one{fd, POLLIN, 0};
        // A negative timeout would make poll wait forever; once the deadline has passed, 0 makes
        // it look just once.
        const int n = ::poll(&one, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        // Hang-up and error count as ready too; the next read on `fd` shows which it was.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

void thread_set_name(std::string_view name) {
    // A longer name would be refused whole, not shortened.
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace vyn::sys
