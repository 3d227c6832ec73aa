#include "vyn/sys/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "vyn/sys/term_child.hpp"
#include "vyn/testing/child_output.hpp"
#include "vyn/testing/fixtures.hpp"

namespace spawn_test {

using namespace vyn::sys;
using namespace std::chrono_literals;

using vyn::test_support::eventually;
using vyn::test_support::read_file;
using vyn::test_support::ScopedEnv;
using vyn::test_support::TempDir;

TEST(Spawn, StartFailuresAreReportedAtOnce) {
    TempDir dir;
    auto not_exec = dir.path / "plain.txt";
    std::ofstream(not_exec) << "x";
    struct Case {
        SpawnSpec spec;
        std::errc expected;
    } cases[] = {
        {{.program = "vyn-no-such-program-here"}, std::errc::no_such_file_or_directory},
        {{.program = (dir.path / "missing").string()}, std::errc::no_such_file_or_directory},
        {{.program = not_exec.string()}, std::errc::permission_denied},
        {{.program = "/bin/true", .working_dir = dir.path / "gone"}, std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        auto child = spawn_child(c.spec);
        ASSERT_FALSE(child) << c.spec.program;
        EXPECT_EQ(child.error(), c.expected) << c.spec.program;
        auto detached = spawn_detached(c.spec);
        ASSERT_FALSE(detached) << c.spec.program;
        EXPECT_EQ(detached.error(), c.expected) << c.spec.program;
    }
}

TEST(Spawn, ExactEnvironmentOutputAndExitCode) {
    TempDir dir;
    auto log = dir.path / "out.log";
    std::ofstream(log) << "before\n";
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A value that a shell would expand or split arrives untouched.
    auto child = spawn_child({.program = "/usr/bin/env",
                              .environment = std::vector<std::string>{"VYN_X=$(id) ; \"q\"", "B=2"},
                              .output_fd = fd});
    ::close(fd);
    ASSERT_TRUE(child) << child.error().message();
    auto code = child->wait_timeout(5000);
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 0);
    EXPECT_EQ(read_file(log), "before\nVYN_X=$(id) ; \"q\"\nB=2\n");

    auto failing = spawn_child({.program = "sh", .args = {"-c", "exit 7"}});
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->wait_timeout(5000).value(), 7);
}

TEST(Spawn, WaitKillAndGroup) {
    auto child = spawn_child({.program = "sleep", .args = {"30"}, .group = SpawnGroup::OwnGroup});
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child->pid())), static_cast<pid_t>(child->pid()));
    auto running = child->wait_timeout(0);
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    child->kill();
    EXPECT_EQ(child->wait_timeout(5000).value(), 128 + SIGKILL);
    child->kill();  // reaped: no signal to a recycled id
}

TEST(Spawn, AWaitOnTheChildEndsAtItsEndOrItsWake) {
    auto wake = WakeEvent::create();
    ASSERT_TRUE(wake);
    auto child = spawn_child({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->end_wakes());
    // Neither ended nor woken: the timeout.
    auto quiet = child->wait_status(0, *wake);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet);
    // Woken while the child runs: no status, long before the bound.
    const auto t0 = std::chrono::steady_clock::now();
    std::thread ringer([&] { wake->signal(); });
    auto woken = child->wait_status(60000, *wake);
    ringer.join();
    ASSERT_TRUE(woken);
    EXPECT_FALSE(*woken);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    // Drained, the wake no longer ends the wait: the child's end does.
    wake->drain();
    child->kill();
    auto ended = child->wait_status(60000, *wake);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(*ended);
    EXPECT_EQ(**ended, (WaitStatus{std::nullopt, SIGKILL}));
    wake->signal();
    EXPECT_EQ(child->wait_status(0, *wake).value(),
              (WaitStatus{std::nullopt, SIGKILL}));  // once reaped, kept
}

TEST(Spawn, ChildGetsDefaultSignalsAndNoStrayDescriptors) {
    auto old = ::signal(SIGPIPE, SIG_IGN);
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    auto run = run_captured("sh", {"-c", "grep SigIgn /proc/self/status; ls /proc/self/fd | wc -l"});
    ::close(leaked);
    ::signal(SIGPIPE, old);
    ASSERT_TRUE(run);
    // The C library's own real-time signals may come ignored from outside and
    // cannot be reset; the standard signals, SIGPIPE first, must be default.
    ASSERT_EQ(run->out.rfind("SigIgn:\t", 0), 0u) << run->out;
    auto ignored = std::stoull(run->out.substr(8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << run->out;
    // 0, 1, 2 and the descriptor ls reads the directory through.
    EXPECT_EQ(run->out.substr(25), "4\n");
}

TEST(Spawn, CapturedRunSeparatesStreams) {
    auto run = run_captured("sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->out, "out\n");
    EXPECT_EQ(run->err, "err\n");
}

TEST(Spawn, DetachedProcessLeavesOurSession) {
    auto pid = spawn_detached({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_TRUE(pid_alive(*pid));
    EXPECT_NE(::getsid(static_cast<pid_t>(*pid)), ::getsid(0));
    EXPECT_NE(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));  // not a session leader
    EXPECT_NE(process_parent_pid(*pid), static_cast<Pid>(::getpid()));
    terminate_process(*pid);
    EXPECT_TRUE(eventually([&] { return !pid_alive(*pid); }));
}

TEST(Spawn, ElevatingUserFromEnvironment) {
    ScopedEnv pk("PKEXEC_UID", nullptr);
    {
        ScopedEnv sudo("SUDO_UID", nullptr);
        auto none = elevating_user();
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    for (const char* ignored : {"0", "abc", "-5", "", "12x"}) {
        ScopedEnv sudo("SUDO_UID", ignored);
        auto user = elevating_user();
        ASSERT_TRUE(user) << ignored;
        EXPECT_FALSE(*user) << ignored;
    }
    {
        ScopedEnv sudo("SUDO_UID", "65534");
        auto user = elevating_user();
        ASSERT_TRUE(user && *user);
        EXPECT_EQ((*user)->uid, 65534u);
        EXPECT_FALSE((*user)->name.empty());
        auto env = user_environment(**user);
        EXPECT_EQ(env[0], "HOME=" + (*user)->home);
        EXPECT_EQ(env[1], "USER=" + (*user)->name);
    }
    {
        ScopedEnv sudo("SUDO_UID", nullptr);
        ScopedEnv pkexec("PKEXEC_UID", "65534");
        auto user = elevating_user();
        ASSERT_TRUE(user && *user);
        EXPECT_EQ((*user)->uid, 65534u);
    }
    {
        ScopedEnv sudo("SUDO_UID", "3999999");  // no such account
        EXPECT_FALSE(elevating_user());
    }
}

TEST(Spawn, ChildRunsAsAnotherUser) {
    if (!process_is_elevated()) GTEST_SKIP() << "needs root";
    ScopedEnv sudo("SUDO_UID", "65534");
    auto user = elevating_user();
    ASSERT_TRUE(user && *user);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    auto child = spawn_child({.program = "/usr/bin/id",
                              .environment = user_environment(**user),
                              .output_fd = pipe_fds[1],
                              .user = **user});
    ::close(pipe_fds[1]);
    ASSERT_TRUE(child) << child.error().message();
    const std::string out = vyn::test_support::capture_output({.outputs = {pipe_fds[0]}}).outputs[0];
    EXPECT_EQ(child->wait_timeout(5000).value(), 0);
    EXPECT_EQ(out.rfind("uid=65534(", 0), 0u) << out;
    EXPECT_NE(out.find("gid=65534("), std::string::npos) << out;
    EXPECT_EQ(out.find("groups=0("), std::string::npos) << out;
}

TEST(Spawn, ParentDeathSignalFollowsTheSpawningThread) {
    std::optional<ChildProcess> child;
    std::thread spawner([&] {
        auto spawned = spawn_child({.program = "sleep", .args = {"30"}, .parent_death_signal = SIGKILL});
        if (spawned) child = std::move(*spawned);
    });
    spawner.join();
    ASSERT_TRUE(child);
    // The spawning thread has ended, so the child is killed.
    EXPECT_EQ(child->wait_timeout(5000).value(), 128 + SIGKILL);
    EXPECT_FALSE(spawn_detached({.program = "sleep", .args = {"1"}, .parent_death_signal = SIGKILL}));
}

TEST(Spawn, LauncherWithClosedStandardDescriptors) {
    TempDir dir;
    auto log = dir.path / "out.log";
    pid_t launcher = ::fork();
    if (launcher == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        auto child = spawn_child({.program = "sh", .args = {"-c", "echo hi; echo err >&2"}, .output_fd = fd});
        if (!child) ::_exit(2);
        auto code = child->wait_timeout(5000);
        ::_exit(code && *code && **code == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(log), "hi\nerr\n");
}

TEST(Spawn, DroppedChildIsReapedWhenItEnds) {
    Pid pid = 0;
    {
        auto child = spawn_child({.program = "sleep", .args = {"0.1"}});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // A zombie keeps its /proc entry; a reaped process loses it.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace spawn_test
