#include "vyn/sys/bounded_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

using namespace vyn::sys;
using namespace std::chrono_literals;

using vyn::test_support::eventually;

namespace {

using Clock = std::chrono::steady_clock;

std::expected<BoundedCapture, std::error_code> run_sh(const std::string& script, std::string input,
                                                      std::chrono::nanoseconds budget,
                                                      bool with_input = true) {
    auto child = spawn_piped_process({.program = "sh", .args = {"-c", script}}, with_input);
    if (!child) return std::unexpected(child.error());
    return wait_captured(std::move(*child), std::move(input), budget);
}

// A sleep length no other process on the machine uses, so that the test can
// find its own sleepers by their command line.
std::string sleeper_tag(int n) {
    return std::to_string(1000 + n) + "." + std::to_string(::getpid());
}

std::vector<Pid> live_sleepers(const std::string& tag) {
    std::vector<Pid> found;
    for (auto [pid, parent] : process_snapshot()) {
        (void)parent;
        auto line = process_command_line(pid);
        if (line && *line == "sleep " + tag && pid_alive(pid)) found.push_back(pid);
    }
    return found;
}

bool none_left(const std::vector<std::string>& tags) {
    return eventually([&] {
        for (const auto& tag : tags)
            if (!live_sleepers(tag).empty()) return false;
        return true;
    });
}

}  // namespace

TEST(BoundedCapture, DeliversInputAndReturnsBothOutputsAndTheRawStatus) {
    struct Case {
        std::string script;
        std::string input;
        std::string out;
        std::string err;
        WaitStatus status;
    } cases[] = {
        {"cat; echo err >&2", "hello\nworld", "hello\nworld", "err\n", {0, std::nullopt}},
        {"cat >/dev/null; printf out; exit 3", "ignored", "out", "", {3, std::nullopt}},
        // A signal leaves no exit code: nothing folds it into 128 + n.
        {"echo before; kill -TERM $$", "", "before\n", "", {std::nullopt, SIGTERM}},
        {"kill -KILL $$", "", "", "", {std::nullopt, SIGKILL}},
    };
    for (const auto& c : cases) {
        auto run = run_sh(c.script, c.input, 30s);
        ASSERT_TRUE(run) << c.script << ": " << run.error().message();
        EXPECT_EQ(run->end, BoundedCapture::End::Exited) << c.script;
        EXPECT_EQ(run->out, c.out) << c.script;
        EXPECT_EQ(run->err, c.err) << c.script;
        EXPECT_EQ(run->status, c.status) << c.script;
    }
}

TEST(BoundedCapture, NoInputPipeMeansTheNullDevice) {
    auto run = run_sh("wc -c", "not delivered", 30s, false);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "0\n");
}

TEST(BoundedCapture, LargeOutputsWhileInputIsStillBeingWritten) {
    // The child fills both outputs far beyond a pipe's capacity before it
    // reads a byte of its input, which is itself far larger than a pipe holds:
    // only concurrent readers and a separate writer let it finish.
    constexpr std::size_t eight_mb = 8u << 20;
    std::string input(eight_mb, 'i');
    auto run = run_sh("head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2; wc -c", input, 120s);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->end, BoundedCapture::End::Exited);
    EXPECT_EQ(run->status, (WaitStatus{0, std::nullopt}));
    ASSERT_EQ(run->out.size(), eight_mb + 8);
    EXPECT_EQ(run->out.substr(eight_mb), "8388608\n");
    EXPECT_EQ(run->err.size(), eight_mb);
}

TEST(BoundedCapture, ChildThatNeverReadsItsInputEndsTheWriter) {
    // With SIGPIPE at its default a write to the closed pipe would end this
    // whole test binary unless the writer takes EPIPE as its end. The child
    // lives on after closing its input, so the writer meets the closed pipe
    // before the run ends and stops it.
    auto old = ::signal(SIGPIPE, SIG_DFL);
    std::string input(4u << 20, 'x');
    auto run = run_sh("exec 0<&-; sleep 1; echo gone", input, 60s);
    ::signal(SIGPIPE, old);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->end, BoundedCapture::End::Exited);
    EXPECT_EQ(run->out, "gone\n");
    EXPECT_EQ(run->status, (WaitStatus{0, std::nullopt}));
}

TEST(BoundedCapture, BudgetKillsTheWholeRunGrandchildrenIncluded) {
    // The child, a grandchild in its group, and one that left the group with
    // its own session; a zero budget kills a child not ended at the first look.
    struct Case {
        std::chrono::milliseconds budget;
        std::string script;
        std::vector<std::string> tags;
    } cases[] = {
        {0ms, "exec sleep " + sleeper_tag(1), {sleeper_tag(1)}},
        {300ms,
         "sleep " + sleeper_tag(2) + " & setsid sleep " + sleeper_tag(3) + " & exec sleep " + sleeper_tag(4),
         {sleeper_tag(2), sleeper_tag(3), sleeper_tag(4)}},
        // The child itself ends at once, but a grandchild keeps its output
        // open: the budget still ends the run and the grandchild.
        {300ms, "sleep " + sleeper_tag(5) + " & echo started", {sleeper_tag(5)}},
    };
    for (const auto& c : cases) {
        auto started = Clock::now();
        auto run = run_sh(c.script, "", c.budget);
        ASSERT_TRUE(run) << c.script << ": " << run.error().message();
        EXPECT_EQ(run->end, BoundedCapture::End::TimedOut) << c.script;
        EXPECT_TRUE(run->out.empty()) << c.script;
        EXPECT_LT(Clock::now() - started, c.budget + 20s) << c.script;
        EXPECT_TRUE(none_left(c.tags)) << c.script;
    }
}

TEST(BoundedCapture, FailedExitQueryStillKillsTheGroup) {
    // Someone else reaps the child (the fault a stray waitpid(-1) would cause):
    // the wait can no longer ask about it, and must not leave its group behind.
    const std::string tag = sleeper_tag(6);
    auto child = spawn_piped_process({.program = "sh", .args = {"-c", "sleep " + tag + " & exit 0"}}, false);
    ASSERT_TRUE(child);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->process.pid()), &info, WEXITED), 0);
    ASSERT_TRUE(eventually([&] { return !live_sleepers(tag).empty(); }));

    auto run = wait_captured(std::move(*child), "", 60s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), std::errc::no_child_process);
    EXPECT_TRUE(none_left({tag}));
}

TEST(BoundedCapture, StartFailureLeavesNothing) {
    auto child = spawn_piped_process({.program = "vyn-no-such-program-here"}, true);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(BoundedCapture, ParallelRunsDoNotHoldEachOthersPipes) {
    // Our ends must not survive into any other child: checked on the
    // descriptors, and by starting long-lived children on another thread while
    // short runs go on here. A short run whose output pipe one of those held
    // would wait for its budget instead of ending with its child.
    {
        auto child = spawn_piped_process({.program = "cat"}, true);
        ASSERT_TRUE(child);
        for (int fd : {child->input.get(), child->output.get(), child->error.get()})
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        auto run = wait_captured(std::move(*child), "x", 30s);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->out, "x");
    }

    const std::string tag = sleeper_tag(7);
    std::latch go(2);
    std::atomic<bool> runs_done{false};
    std::vector<PipedProcess> long_lived;
    std::thread starter([&] {
        go.arrive_and_wait();
        while (!runs_done && long_lived.size() < 40) {
            auto child = spawn_piped_process({.program = "sleep", .args = {tag}}, true);
            if (child) long_lived.push_back(std::move(*child));
        }
    });
    go.arrive_and_wait();
    int exited = 0;
    for (int i = 0; i < 40; ++i) {
        auto run = run_sh("echo " + std::to_string(i), "in", 15s);
        if (!run || run->end != BoundedCapture::End::Exited || run->out != std::to_string(i) + "\n") break;
        ++exited;
    }
    runs_done = true;
    starter.join();
    for (auto& child : long_lived) {
        (void)kill_process_group(child.process.pid(), SIGKILL);
        (void)child.process.wait_timeout(10000);
    }
    EXPECT_EQ(exited, 40);
    EXPECT_TRUE(none_left({tag}));
}
