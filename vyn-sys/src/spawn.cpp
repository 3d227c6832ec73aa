#include "vyn/sys/spawn.hpp"

#include "vyn/sys/pty.hpp"
#include "vyn/sys/term_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace vyn::sys {
namespace {

std::error_code spawn_error(int err = errno) {
    return {err, std::system_category()};
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Everything the child needs, prepared before fork: between fork and exec
// only async-signal-safe calls are allowed (another thread may hold the
// allocator's lock at the moment of the fork).
struct Prepared {
    std::string path;
    std::vector<std::string> arg_storage;
    std::vector<std::string> env_storage;
    std::vector<char*> argv;
    std::vector<char*> envp;  // empty: inherit environ
    bool own_env = false;
    std::vector<gid_t> groups;
    Fd dev_null;
    std::string working_dir;
    pid_t parent = 0;
};

std::expected<Prepared, std::error_code> prepare(const SpawnSpec& spec) {
    Prepared p;
    const char* path_var = ::getenv("PATH");
    std::error_code cwd_error;
    auto base_dir = std::filesystem::current_path(cwd_error);
    if (cwd_error) base_dir = "/";
    auto path = find_program(spec.program, path_var ? path_var : "/usr/local/bin:/usr/bin:/bin", base_dir);
    if (!path) return std::unexpected(path.error());
    p.path = path->string();
    p.arg_storage.push_back(spec.program);
    p.arg_storage.insert(p.arg_storage.end(), spec.args.begin(), spec.args.end());
    for (auto& a : p.arg_storage)
        p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    if (spec.environment) {
        p.own_env = true;
        p.env_storage = *spec.environment;
        for (auto& e : p.env_storage)
            p.envp.push_back(e.data());
        p.envp.push_back(nullptr);
    }
    if (spec.user) {
        int count = 64;
        p.groups.resize(static_cast<std::size_t>(count));
        while (::getgrouplist(spec.user->name.c_str(), spec.user->gid, p.groups.data(), &count) < 0) {
            if (count <= static_cast<int>(p.groups.size())) count = static_cast<int>(p.groups.size()) * 2;
            p.groups.resize(static_cast<std::size_t>(count));
        }
        p.groups.resize(static_cast<std::size_t>(count));
    }
    if (spec.working_dir) p.working_dir = spec.working_dir->string();
    p.parent = ::getpid();
    p.dev_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!p.dev_null.valid()) return std::unexpected(spawn_error());
    return p;
}

// A pipe whose ends are above the standard descriptors, so that the child
// placing its standard output cannot overwrite its status end (a launcher may
// run with some of 0, 1 and 2 closed).
int status_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2) continue;
        int lifted = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (lifted < 0) {
            int err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            errno = err;
            return -1;
        }
        ::close(fds[i]);
        fds[i] = lifted;
    }
    return 0;
}

// Writes the errno of a failed step to the status pipe and ends the child.
[[noreturn]] void child_fail(int status_fd, int err) {
    ssize_t ignored = ::write(status_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// dup2 that also works when the descriptor already has the target number
// (dup2 onto itself would leave close-on-exec set).
bool place_fd(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

// The child's side between fork and exec.
[[noreturn]] void exec_child(const SpawnSpec& spec, const Prepared& p, int status_fd, bool group_change) {
    if (spec.parent_death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, *spec.parent_death_signal, 0, 0, 0) != 0) child_fail(status_fd, errno);
        // The parent may have ended before the signal was armed.
        if (::getppid() != p.parent) child_fail(status_fd, ESRCH);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals survive exec; the launcher ignores SIGPIPE and the child
    // must get the default back.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);

    if (group_change) {
        if (spec.group == SpawnGroup::OwnGroup && ::setpgid(0, 0) != 0) child_fail(status_fd, errno);
        if (spec.group == SpawnGroup::NewSession && ::setsid() < 0) child_fail(status_fd, errno);
    }
    if (spec.subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        // Not fatal: the child runs, only its orphans escape its tree. The
        // launcher hears of it as a negative record.
        int warning = -errno;
        ssize_t ignored = ::write(status_fd, &warning, sizeof warning);
        (void)ignored;
    }

    int in = spec.input_fd.value_or(p.dev_null.get());
    int out = spec.output_fd.value_or(p.dev_null.get());
    int err = spec.error_fd.value_or(out);
    // Move the sources above 2 first so that placing one cannot clobber another.
    int in_high = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    int out_high = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    int err_high = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
    if (in_high < 0 || out_high < 0 || err_high < 0) child_fail(status_fd, errno);
    if (!place_fd(in_high, 0) || !place_fd(out_high, 1) || !place_fd(err_high, 2))
        child_fail(status_fd, errno);
    // Nothing beyond the three standard descriptors reaches the program, even a
    // descriptor some library opened without close-on-exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    if (spec.user) {
        if (::setgroups(p.groups.size(), p.groups.data()) != 0) child_fail(status_fd, errno);
        if (::setresgid(spec.user->gid, spec.user->gid, spec.user->gid) != 0) child_fail(status_fd, errno);
        if (::setresuid(spec.user->uid, spec.user->uid, spec.user->uid) != 0) child_fail(status_fd, errno);
    }
    if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) child_fail(status_fd, errno);

    char* const* envp = p.own_env ? const_cast<char* const*>(p.envp.data()) : environ;
    ::execve(p.path.c_str(), const_cast<char* const*>(p.argv.data()), envp);
    child_fail(status_fd, errno);
}

// What the child reported before exec: the errno of a step that failed
// (0: exec succeeded, the pipe closed by exec) and the errno of a failed
// subreaper request, which does not stop the start.
struct ExecStatus {
    int fatal = 0;
    int subreaper = 0;
};

ExecStatus read_exec_status(int fd) {
    ExecStatus status;
    for (;;) {
        int record = 0;
        ssize_t n = ::read(fd, &record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof record)) return status;
        if (record < 0) {
            status.subreaper = -record;
        } else {
            status.fatal = record;
            return status;
        }
    }
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int exit_code_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

WaitStatus status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return {info.si_status, std::nullopt};
    return {std::nullopt, info.si_status};
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      exit_code_(other.exit_code_),
      subreaper_error_(other.subreaper_error_),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, 0);
        pidfd_ = std::move(other.pidfd_);
        exit_code_ = other.exit_code_;
        subreaper_error_ = other.subreaper_error_;
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    if (pid_ != 0 && !exit_code_) {
        siginfo_t info{};
        bool ended =
            ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0;
        if (!ended) {
            // Someone must reap it or it stays a zombie for the life of this
            // process; waiting on this very pid never takes another owner's child.
            Pid pid = pid_;
            try {
                std::thread([pid] {
                    siginfo_t done{};
                    while (::waitid(P_PID, static_cast<id_t>(pid), &done, WEXITED) != 0 && errno == EINTR) {
                    }
                }).detach();
            } catch (const std::system_error&) {
                // No thread to spare: the child stays a zombie once it ends.
            }
        }
    }
    pidfd_.reset();
    pid_ = 0;
}

std::expected<std::optional<int>, std::error_code> ChildProcess::wait_timeout(std::uint32_t timeout_ms) {
    if (exit_code_) return exit_code_;
    if (pid_ == 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
    if (pidfd_.valid()) {
        struct pollfd pfd {
            pidfd_.get(), POLLIN, 0
        };
        int wait_ms =
            timeout_ms == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<std::uint32_t>(timeout_ms, INT_MAX));
        int ready;
        do {
            ready = ::poll(&pfd, 1, wait_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return std::unexpected(spawn_error());
        if (ready == 0) return std::optional<int>{};
    }
    siginfo_t info{};
    int flags = WEXITED | (pidfd_.valid() ? WNOHANG : 0);
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(spawn_error());
    if (info.si_pid == 0) return std::optional<int>{};
    exit_code_ = exit_code_of(info);
    status_ = status_of(info);
    return exit_code_;
}

std::expected<std::optional<WaitStatus>, std::error_code> ChildProcess::wait_status(
    std::uint32_t timeout_ms) {
    auto code = wait_timeout(timeout_ms);
    if (!code) return std::unexpected(code.error());
    return status_;
}

std::expected<std::optional<WaitStatus>, std::error_code> ChildProcess::wait_status(std::uint32_t timeout_ms,
                                                                                    const WakeEvent& wake) {
    if (status_) return status_;
    if (pid_ == 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
    struct pollfd pfd[2] = {{wake.fd(), POLLIN, 0}, {pidfd_.valid() ? pidfd_.get() : -1, POLLIN, 0}};
    const int wait_ms =
        timeout_ms == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<std::uint32_t>(timeout_ms, INT_MAX));
    int ready;
    do {
        ready = ::poll(pfd, 2, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(spawn_error());
    if (pidfd_.valid() && pfd[1].revents == 0) return std::optional<WaitStatus>{};
    // Reaps without blocking: ended, or (no descriptor) still running.
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(spawn_error());
    if (info.si_pid == 0) return std::optional<WaitStatus>{};
    exit_code_ = exit_code_of(info);
    status_ = status_of(info);
    return status_;
}

bool ChildProcess::await_end(std::uint32_t timeout_ms) {
    if (exit_code_) return true;
    if (pid_ == 0 || !pidfd_.valid()) return false;
    struct pollfd pfd {
        pidfd_.get(), POLLIN, 0
    };
    int wait_ms = static_cast<int>(std::min<std::uint32_t>(timeout_ms, INT_MAX));
    int ready;
    do {
        ready = ::poll(&pfd, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

std::expected<bool, std::error_code> ChildProcess::wait_ended(std::uint32_t timeout_ms) {
    if (exit_code_) return true;
    if (pid_ == 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
    const int wait_ms = static_cast<int>(std::min<std::uint32_t>(timeout_ms, INT_MAX));
    if (pidfd_.valid()) {
        struct pollfd pfd {
            pidfd_.get(), POLLIN, 0
        };
        int ready;
        do {
            ready = ::poll(&pfd, 1, wait_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return std::unexpected(spawn_error());
        if (ready == 0) return false;
    } else if (wait_ms > 0) {
        // No descriptor to wait on: look again after the timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
    // The descriptor also turns readable once someone else has reaped the
    // child; asking the kernel tells the two apart.
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(spawn_error());
    return info.si_pid != 0;
}

void ChildProcess::kill() {
    // Once reaped the id may belong to someone else.
    if (exit_code_ || pid_ == 0) return;
    if (pidfd_.valid()) {
        ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    } else {
        terminate_process(pid_);
    }
}

std::expected<ChildProcess, std::error_code> spawn_child(const SpawnSpec& spec) {
    auto prepared = prepare(spec);
    if (!prepared) return std::unexpected(prepared.error());
    Prepared& p = *prepared;
    int status[2];
    if (status_pipe(status) != 0) return std::unexpected(spawn_error());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(status[0]);
        exec_child(spec, p, status[1], true);
    }
    int fork_errno = errno;
    close_fd(status[1]);
    p.dev_null.reset();
    if (pid < 0) {
        close_fd(status[0]);
        return std::unexpected(spawn_error(fork_errno));
    }
    // Set the group from both sides: whichever runs first, the group exists
    // before either side goes on (a kill of the group right after return must
    // reach the child).
    if (spec.group == SpawnGroup::OwnGroup) ::setpgid(pid, pid);
    auto exec_status = read_exec_status(status[0]);
    close_fd(status[0]);
    if (exec_status.fatal != 0) {
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(spawn_error(exec_status.fatal));
    }
    ChildProcess child(static_cast<Pid>(pid), pidfd_open(pid));
    if (exec_status.subreaper != 0) child.set_subreaper_error(spawn_error(exec_status.subreaper));
    return child;
}

std::expected<Pid, std::error_code> spawn_detached(const SpawnSpec& spec) {
    // A detached process has no parent here to outlive.
    if (spec.parent_death_signal) return std::unexpected(spawn_error(EINVAL));
    auto prepared = prepare(spec);
    if (!prepared) return std::unexpected(prepared.error());
    Prepared& p = *prepared;
    int status[2], handoff[2];
    if (status_pipe(status) != 0) return std::unexpected(spawn_error());
    if (::pipe2(handoff, O_CLOEXEC) != 0) {
        auto err = spawn_error();
        ::close(status[0]);
        ::close(status[1]);
        return std::unexpected(err);
    }
    pid_t middle = ::fork();
    if (middle == 0) {
        ::close(status[0]);
        ::close(handoff[0]);
        int outcome;
        if (::setsid() < 0) {
            outcome = -errno;
        } else {
            pid_t grandchild = ::fork();
            if (grandchild == 0) {
                ::close(handoff[1]);
                // The grandchild is in the new session but does not lead it, so
                // opening a terminal can never make it the controlling one.
                exec_child(spec, p, status[1], false);
            }
            outcome = grandchild < 0 ? -errno : static_cast<int>(grandchild);
        }
        ssize_t ignored = ::write(handoff[1], &outcome, sizeof outcome);
        (void)ignored;
        ::_exit(0);
    }
    int fork_errno = errno;
    close_fd(status[1]);
    close_fd(handoff[1]);
    p.dev_null.reset();
    if (middle < 0) {
        close_fd(status[0]);
        close_fd(handoff[0]);
        return std::unexpected(spawn_error(fork_errno));
    }
    int outcome = 0;
    ssize_t n;
    do {
        n = ::read(handoff[0], &outcome, sizeof outcome);
    } while (n < 0 && errno == EINTR);
    close_fd(handoff[0]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof outcome) || outcome <= 0) {
        close_fd(status[0]);
        return std::unexpected(spawn_error(n == static_cast<ssize_t>(sizeof outcome) ? -outcome : ECHILD));
    }
    auto exec_status = read_exec_status(status[0]);
    close_fd(status[0]);
    if (exec_status.fatal != 0) return std::unexpected(spawn_error(exec_status.fatal));
    return static_cast<Pid>(outcome);
}

std::expected<void, std::error_code> kill_process_group(Pid group, int signal) {
    if (!pid_in_range(group)) return std::unexpected(spawn_error(ESRCH));
    if (::kill(-static_cast<pid_t>(group), signal) != 0) return std::unexpected(spawn_error());
    return {};
}

void reap_adopted(const std::vector<Pid>& pids, std::uint32_t timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const Pid self = static_cast<Pid>(::getpid());
    for (Pid pid : pids) {
        if (process_parent_pid(pid) != self) continue;
        int fd = pidfd_open(static_cast<pid_t>(pid));
        if (fd >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd pfd {
                fd, POLLIN, 0
            };
            if (left.count() > 0) ::poll(&pfd, 1, static_cast<int>(left.count()));
            ::close(fd);
        }
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
}

std::expected<CapturedRun, std::error_code> run_captured(const std::string& program,
                                                         const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(spawn_error());
    if (::pipe2(err, O_CLOEXEC) != 0) {
        auto e = spawn_error();
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(e);
    }
    SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    spec.output_fd = out[1];
    spec.error_fd = err[1];
    auto child = spawn_child(spec);
    ::close(out[1]);
    ::close(err[1]);
    if (!child) {
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(child.error());
    }
    CapturedRun run;
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    auto code = child->wait_timeout(0xFFFFFFFFu);
    if (!code) return std::unexpected(code.error());
    run.exit_code = code->value_or(-1);
    return run;
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return path;
}

bool process_is_elevated() {
    return ::geteuid() == 0;
}

std::expected<std::optional<UserIdentity>, std::error_code> elevating_user() {
    const char* raw = nullptr;
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
        const char* value = ::getenv(name);
        if (value && *value) {
            raw = value;
            break;
        }
    }
    if (!raw) return std::optional<UserIdentity>{};
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(raw, &end, 10);
    if (errno != 0 || *end != '\0' || uid == 0 || uid > UINT32_MAX - 1 || raw[0] == '-' || raw[0] == '+')
        return std::optional<UserIdentity>{};
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc;
    while ((rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0) return std::unexpected(spawn_error(rc));
    if (!found) return std::unexpected(spawn_error(ENOENT));
    UserIdentity user;
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.name = pw.pw_name ? pw.pw_name : "";
    user.home = pw.pw_dir ? pw.pw_dir : "/";
    user.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
    return std::optional<UserIdentity>{user};
}

std::vector<std::string> user_environment(const UserIdentity& user) {
    std::vector<std::string> env = {
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + user.shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    std::string runtime = "/run/user/" + std::to_string(user.uid);
    struct stat st {};
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid)
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
    return env;
}

}  // namespace vyn::sys
