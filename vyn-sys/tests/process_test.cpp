/*
 * Checks process inspection and termination against real children made with fork, and the pure
 * list functions against made-up ids. The children sleep, pause or exit at once, and an ended
 * child stays a zombie until the test calls waitpid, which lets the tests tell ended from reaped.
 * Exec, exit and signals take effect in their own time, so such states are polled through
 * eventually. Where a grandchild is needed, its id comes back to the test through a pipe.
 */
#include "vyn/sys/process.hpp"
#include "vyn/sys/process_watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "vyn/testing/fixtures.hpp"

using namespace vyn::sys;
using vyn::test_support::eventually;
using namespace std::chrono_literals;

namespace {

// Forks a child that runs /bin/sleep; the caller reaps it.
pid_t start_sleeper(const char* seconds = "30") {
    // The child gets 0 and turns into sleep. If exec fails, _exit ends it at once, so it does not
    // run on as a second copy of the test program.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The child may not have reached exec yet, so a caller that reads its command line has to poll
    // for it.
    return pid;
}

// Works for the test's own children, as waitpid accepts no others. SIGKILL cannot be caught, so
// the blocking wait ends, and on return the id is released.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Gives the state letter from /proc, such as S for sleeping or Z for a zombie, and '?' when the
// file cannot be opened or the line is too short.
char state_of(pid_t pid) {
    FILE* f = ::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return '?';
    char buf[512] = {};
    std::size_t n = ::fread(buf, 1, sizeof buf - 1, f);
    ::fclose(f);
    std::string s(buf, n);
    // The name stands in parentheses and may hold spaces or a ')' itself, so the search runs from
    // the end. In "42 (a) b) S 1" the last ')' is followed by a space and then the S, two places
    // on.
    auto close = s.rfind(')');
    return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

}  // namespace

TEST(ProcessAncestry, WalkStopsAtLimitCycleAndZero) {
    // A chain 1000 -> 999 -> ... : 45 ancestors are cut to the nearest 40.
    auto long_chain = ancestry_walk(1000, [](Pid p) -> std::optional<Pid> { return p - 1; });
    ASSERT_EQ(long_chain.size(), 40u);
    EXPECT_EQ(long_chain.front(), 1000u);
    // The starting id counts towards the 40: 1000 down to 961.
    EXPECT_EQ(long_chain.back(), 961u);

    // Reused ids make a cycle: the walk stops before repeating.
    auto cycle = ancestry_walk(5, [](Pid p) -> std::optional<Pid> { return p == 5 ? 6 : 5; });
    EXPECT_EQ(cycle, (std::vector<Pid>{5, 6}));

    // 3 leads to 2, 1 and then 0, which ends the walk and is left out.
    auto to_zero = ancestry_walk(3, [](Pid p) -> std::optional<Pid> { return p - 1; });
    EXPECT_EQ(to_zero, (std::vector<Pid>{3, 2, 1}));

    EXPECT_TRUE(ancestry_walk(std::nullopt, [](Pid) { return std::optional<Pid>{}; }).empty());
    // An id whose parent cannot be read is still kept; without a starting id, as above, the list
    // is empty.
    auto unreadable = ancestry_walk(9, [](Pid) { return std::optional<Pid>{}; });
    EXPECT_EQ(unreadable, (std::vector<Pid>{9}));
}

TEST(ProcessAncestry, RealChainStartsWithParent) {
    auto chain = process_ancestry();
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), static_cast<Pid>(::getppid()));
    EXPECT_LE(chain.size(), 40u);
    // The chain begins at the parent, so the test's own id must not be in it.
    EXPECT_EQ(std::find(chain.begin(), chain.end(), static_cast<Pid>(::getpid())), chain.end());
    EXPECT_EQ(own_parent_pid(), static_cast<Pid>(::getppid()));
}

TEST(ProcessDescendants, BreadthFirstOverSnapshot) {
    // Each pair is an id and its parent. From 10 come 11 and 12, then 13 under 11 and 14 under 12;
    // 15 hangs below 99 and stays out.
    std::vector<std::pair<Pid, Pid>> snap = {{10, 1}, {11, 10}, {12, 10}, {13, 11}, {14, 12}, {15, 99}};
    EXPECT_EQ(descendants_in(snap, 10), (std::vector<Pid>{11, 12, 13, 14}));
    EXPECT_TRUE(descendants_in(snap, 0).empty());
    EXPECT_TRUE(descendants_in(snap, 14).empty());
    // A recycled parent id makes a loop; each id appears once, root never.
    std::vector<std::pair<Pid, Pid>> loop = {{20, 21}, {21, 20}, {22, 21}};
    // From 20 the walk finds 21; below 21 are 20, skipped as the root, and 22.
    EXPECT_EQ(descendants_in(loop, 20), (std::vector<Pid>{21, 22}));
}

TEST(ProcessDescendants, RealTreeIsFoundAndTerminated) {
    // fork tells the grandchild's id to the child alone, so the child sends it through this pipe.
    // The blocking read also makes sure the grandchild exists before the tree is inspected.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::write(ready[1], &grandchild, sizeof grandchild);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(ready[0]);

    EXPECT_EQ(process_descendants(static_cast<Pid>(child)), (std::vector<Pid>{static_cast<Pid>(grandchild)}));
    EXPECT_TRUE(process_descendants(0).empty());

    process_tree_terminate(static_cast<Pid>(child));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Ended by a signal, not by its own _exit; which signal is left open here.
    EXPECT_TRUE(WIFSIGNALED(status));
    // The grandchild was re-parented and reaped elsewhere; it must be gone.
    EXPECT_TRUE(eventually([&] { return !pid_alive(static_cast<Pid>(grandchild)); }));
}

TEST(ProcessLiveness, PidRangeAndZombies) {
    EXPECT_TRUE(pid_alive(static_cast<Pid>(::getpid())));
    // Zero, one past the largest pid_t, and a value that becomes -1 as a pid_t. To kill, 0 means
    // the caller's own group and -1 every process it may signal, so such ids must be turned away
    // before they reach it.
    for (Pid bad : {Pid{0}, static_cast<Pid>(INT32_MAX) + 1, Pid{0xffffffff}}) {
        EXPECT_FALSE(pid_alive(bad)) << bad;
        EXPECT_FALSE(process_start_stamp(bad)) << bad;
        EXPECT_EQ(process_liveness(bad, std::nullopt), ProcessLiveness::Gone) << bad;
        EXPECT_FALSE(process_command_line(bad)) << bad;
        EXPECT_FALSE(process_image_path(bad)) << bad;
        EXPECT_FALSE(process_exe_name(bad)) << bad;
        process_tree_terminate(bad);  // must not signal a group or everyone
        terminate_process(bad);
    }

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Waits for state Z, so that the checks below meet a zombie and not a child still on its way
    // out.
    ASSERT_TRUE(eventually([&] { return state_of(child) == 'Z'; }));
    EXPECT_FALSE(pid_alive(static_cast<Pid>(child)));
    EXPECT_EQ(process_liveness(static_cast<Pid>(child), std::nullopt), ProcessLiveness::Gone);
    EXPECT_FALSE(process_command_line(static_cast<Pid>(child)));  // a zombie has no command line
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(pid_alive(static_cast<Pid>(child)));
}

TEST(ProcessLiveness, AWatchSeesItsProcessEndAndNotALaterOne) {
    EXPECT_TRUE(ProcessWatch(0).gone());
    EXPECT_FALSE(ProcessWatch(static_cast<Pid>(::getpid())).gone());

    pid_t child = start_sleeper();
    // Opened while the child runs, so the watch is tied to this process and not just to its
    // number.
    ProcessWatch watch(static_cast<Pid>(child));
    EXPECT_FALSE(watch.gone());
    ::kill(child, SIGKILL);
    // Ended but not reaped yet: a zombie is gone.
    ASSERT_TRUE(eventually([&] { return watch.gone(); }));
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(watch.gone());
}

// A zombie is ended but not reaped: the wait for its reaping lasts until its
// parent reaps it, and no longer.
TEST(ProcessLiveness, AWatchTellsAReapedProcessFromAZombie) {
    pid_t child = start_sleeper();
    ProcessWatch watch(static_cast<Pid>(child));
    EXPECT_FALSE(watch.reaped());
    ::kill(child, SIGKILL);
    // Returns once the child is a zombie. Nobody has called waitpid yet, so reaped stays false and
    // the 100 ms wait runs out.
    ASSERT_TRUE(watch.wait_gone(5s));
    EXPECT_FALSE(watch.reaped());
    EXPECT_FALSE(watch.wait_reaped(100ms));
    // Reaps after 200 ms, while the main thread is in wait_reaped. That wait should end soon
    // after; the 2 s check tells this apart from a wait that used up its 5 s.
    std::thread reaper([&] {
        std::this_thread::sleep_for(200ms);
        ::waitpid(child, nullptr, 0);
    });
    const auto from = std::chrono::steady_clock::now();
    EXPECT_TRUE(watch.wait_reaped(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - from, 2s);
    reaper.join();
    EXPECT_TRUE(watch.reaped());
    // Id 0 counts as reaped from the start, so even a limit of zero succeeds.
    EXPECT_TRUE(ProcessWatch(0).wait_reaped(0ms));
}

TEST(ProcessLiveness, ThreadIdsAreNotProcesses) {
    // Linux numbers threads and processes from one range, and /proc/<tid> opens for a thread too,
    // so the mere presence of that entry does not prove a process.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        tid = ::gettid();
        while (!done)
            std::this_thread::sleep_for(1ms);
    });
    while (tid == 0 && !done)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(pid_alive(static_cast<Pid>(tid)));
    EXPECT_FALSE(process_start_stamp(static_cast<Pid>(tid)));
    EXPECT_TRUE(pid_alive(static_cast<Pid>(::getpid())));
    // Set after the checks: the worker has to be running while its id is tested.
    done = true;
    worker.join();
}

TEST(ProcessLiveness, StartStampsTellProcessesApart) {
    auto self = process_start_stamp(static_cast<Pid>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(process_start_stamp(static_cast<Pid>(::getpid())), self);

    pid_t first = start_sleeper();
    std::this_thread::sleep_for(30ms);  // more than one clock tick apart
    pid_t second = start_sleeper();
    auto a = process_start_stamp(static_cast<Pid>(first));
    auto b = process_start_stamp(static_cast<Pid>(second));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(process_liveness(static_cast<Pid>(first), a), ProcessLiveness::Alive);
    // Without a stamp the id alone decides.
    EXPECT_EQ(process_liveness(static_cast<Pid>(first), std::nullopt), ProcessLiveness::Alive);
    // The id held by another process than the recorded one reads as gone.
    EXPECT_EQ(process_liveness(static_cast<Pid>(first), b), ProcessLiveness::Gone);
    kill_and_reap(first);
    kill_and_reap(second);
    // Once the child is reaped, even its own stamp reads as Gone; a later holder of the id would
    // have another stamp.
    EXPECT_EQ(process_liveness(static_cast<Pid>(first), a), ProcessLiveness::Gone);
}

TEST(ProcessInspection, CommandLineAndImagePath) {
    pid_t child = start_sleeper("31");
    // Until exec is done the child still shows the test program's command line, hence the polling.
    // The arguments come back joined by a space.
    ASSERT_TRUE(eventually([&] { return process_command_line(static_cast<Pid>(child)) == "sleep 31"; }));
    EXPECT_EQ(process_arguments(static_cast<Pid>(child)), (std::vector<std::string>{"sleep", "31"}));
    // /bin/sleep may be reached through symlinks, while the kernel reports the resolved file, so
    // the expected path is resolved too.
    EXPECT_EQ(process_image_path(static_cast<Pid>(child)), std::filesystem::canonical("/bin/sleep"));
    kill_and_reap(child);

    EXPECT_EQ(process_image_path(static_cast<Pid>(::getpid())), std::filesystem::canonical("/proc/self/exe"));
}

TEST(ProcessInspection, ExeNameDropsTheDeletedMark) {
    auto dir = std::filesystem::temp_directory_path() / ("vyn-exe-name-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A private copy can be deleted while it runs, and the space checks that the name is taken
    // whole.
    auto copy = dir / "my sleep";
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), copy);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl(copy.c_str(), "my sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The copy must not be removed before the child has executed it, or the exec would fail.
    ASSERT_TRUE(eventually([&] { return process_exe_name(static_cast<Pid>(child)) == "my sleep"; }));
    std::filesystem::remove(copy);
    // For an unlinked executable the kernel adds " (deleted)" to the link in /proc. The path keeps
    // that mark; the two name functions drop it.
    EXPECT_EQ(process_image_path(static_cast<Pid>(child))->filename(), "my sleep (deleted)");
    EXPECT_EQ(process_exe_name(static_cast<Pid>(child)), "my sleep");
    EXPECT_EQ(process_image_name(static_cast<Pid>(child)), "my sleep");
    kill_and_reap(child);
    std::filesystem::remove_all(dir);
}

TEST(ProcessInspection, ComputerNameIsTheHostName) {
    // Zero-filled and offered one byte short, so the text ends in a null even if the name is cut.
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    auto name = computer_name();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, std::string(buf));
}

TEST(ProcessProbes, TreeKillSequenceOrders) {
    // Breadth first below 10: children 11 and 12, grandchildren 13 (of 11) and 14 (of 12).
    const std::vector<Pid> below = {11, 12, 13, 14};
    EXPECT_EQ(tree_kill_sequence(10, below, TreeKillOrder::RootFirst),
              (std::vector<Pid>{10, 11, 12, 13, 14}));
    // The breadth-first list reversed, with the root last, so each child comes before its parent.
    EXPECT_EQ(tree_kill_sequence(10, below, TreeKillOrder::DeepestFirst),
              (std::vector<Pid>{14, 13, 12, 11, 10}));
    EXPECT_EQ(tree_kill_sequence(10, {}, TreeKillOrder::DeepestFirst), (std::vector<Pid>{10}));
}

TEST(ProcessProbes, KillProcessTreeEndsChildAndGrandchild) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::write(ready[1], &grandchild, sizeof grandchild);
        // Reaps the grandchild when it dies first, as a parent that watches
        // its children would; the child itself stays until killed.
        ::waitpid(grandchild, nullptr, 0);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(ready[0]);
    ASSERT_TRUE(eventually([&] { return state_of(grandchild) == 'S'; }));  // exec'd sleep
    EXPECT_FALSE(proc_is_gone(static_cast<Pid>(child)));
    EXPECT_FALSE(proc_is_gone(static_cast<Pid>(grandchild)));

    kill_process_tree(static_cast<Pid>(child));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // After the grandchild's death the child moves on to pause, so it does not exit by itself;
    // SIGKILL shows that the tree kill reached it directly.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Polled because the kill takes effect in its own time; a zombie would already count as gone.
    EXPECT_TRUE(eventually([&] { return proc_is_gone(static_cast<Pid>(grandchild)); }));
    EXPECT_TRUE(proc_is_gone(static_cast<Pid>(child)));
    kill_process_tree(0);  // nothing, and above all not the whole group
}

TEST(ProcessProbes, GoneZombiesOwnNameAndBootTime) {
    EXPECT_FALSE(proc_is_gone(static_cast<Pid>(::getpid())));
    for (Pid bad : {Pid{0}, static_cast<Pid>(INT32_MAX) + 1})
        EXPECT_TRUE(proc_is_gone(bad)) << bad;

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_TRUE(eventually([&] { return state_of(child) == 'Z'; }));
    EXPECT_TRUE(proc_is_gone(static_cast<Pid>(child)));  // a zombie runs nothing
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(proc_is_gone(static_cast<Pid>(child)));

    auto own = process_image_path(static_cast<Pid>(::getpid()));
    ASSERT_TRUE(own);
    EXPECT_EQ(process_image_name(static_cast<Pid>(::getpid())), own->filename().string());
    EXPECT_EQ(parent_process_id(), static_cast<Pid>(::getppid()));
    process_soft_stop(static_cast<Pid>(::getpid()));  // no effect: we are still here

    auto boot = boot_time_ms();
    ASSERT_TRUE(boot);
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    // Both values are milliseconds since the Unix epoch, so the boot must lie at or before now.
    EXPECT_LE(*boot, now);
    EXPECT_GT(*boot, 0u);
    // Two reads agree to within clock granularity: the boot instant does not move.
    auto again = boot_time_ms();
    ASSERT_TRUE(again);
    // The values are unsigned, so the smaller is taken from the larger: 1000 and 1003 give 3 in
    // either order, where 1000 - 1003 would wrap to a huge number.
    EXPECT_LE(*again > *boot ? *again - *boot : *boot - *again, 50u);
}
