/*
 * Runs real shell commands as teardown jobs and judges them by exit status, log text and the
 * process table. Spawning gives an error or a child handle, which the wait and the tree kill then
 * work on. A wait result has two layers: the outer tells whether waiting worked, the inner is
 * empty while the child runs and holds its exit status afterwards.
 */
#include "vyn/runtime/exec/teardown_job.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include "vyn/testing/fixtures.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "vyn/sys/process.hpp"

using namespace vyn;
using namespace vyn::sys;
using namespace vyn::runtime;
using namespace std::chrono_literals;

namespace {

using vyn::test_support::eventually;
using vyn::test_support::read_file;
using vyn::test_support::ScopedEnv;
using vyn::test_support::TempDir;

// Sleepers whose command line carries a tag unique to this test run.
std::vector<sys::Pid> tagged_sleepers(const std::string& tag) {
    std::vector<sys::Pid> found;
    for (auto [pid, parent] : sys::process_snapshot()) {
        (void)parent;
        auto line = sys::process_command_line(pid);
        // The whole command line must match: the shell's own script contains the same text and
        // would be counted by a substring search.
        if (line && *line == "sleep " + tag && sys::pid_alive(pid)) found.push_back(pid);
    }
    return found;
}

}  // namespace

TEST(TeardownJob, ChildEnvironmentTable) {
    // Names match without regard to case, so removing "path" drops both PATH and Path, and adding
    // "home" replaces HOME in its place. The entry with an empty name vanishes in every case.
    std::vector<std::string> base = {"PATH=/bin", "Path=/other", "HOME=/h", "=C:=weird", "VYN_X=1"};
    struct Case {
        std::vector<EnvPair> add;
        std::vector<std::string> remove;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {"path"}, {"HOME=/h", "VYN_X=1"}},
        {{{"home", "/new"}}, {}, {"PATH=/bin", "Path=/other", "home=/new", "VYN_X=1"}},
        {{{"VYN_NEW", "a=b"}}, {"VYN_X"}, {"PATH=/bin", "Path=/other", "HOME=/h", "VYN_NEW=a=b"}},
        {{{"", "x"}}, {"nothing"}, {"PATH=/bin", "Path=/other", "HOME=/h", "VYN_X=1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(child_environment(base, c.add, c.remove), c.expected);
}

TEST(TeardownJob, OutputIsAppendedToTheLog) {
    TempDir dir;
    auto log = dir.path / "service.log";
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // child appends.
    std::ofstream(log) << "earlier\n";
    auto child = spawn_in_teardown_job("sh", {"-c", "echo \"out $VYN_T\"; echo err >&2; exit 4"},
                                       {{"VYN_T", "v"}}, {}, log);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(job_child_wait_timeout(*child, 5000).value(), 4);
    EXPECT_EQ(read_file(log), "earlier\nout v\nerr\n");

    auto unopenable = spawn_in_teardown_job("true", {}, {}, {}, dir.path / "no-dir" / "x.log");
    ASSERT_FALSE(unopenable);
    EXPECT_EQ(unopenable.error(), std::errc::no_such_file_or_directory);
}

TEST(TeardownJob, MissingProgramIsReportedAtOnce) {
    auto child = spawn_in_teardown_job("vyn-no-such-service-binary", {}, {}, {}, std::nullopt);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(TeardownJob, KillTreeReachesGrandchildrenThatLeftTheGroup) {
    // Tags are odd sleep lengths so that only this test's sleepers match.
    std::string in_group = std::to_string(3000 + ::getpid() % 1000) + ".1";
    // With pid 54321 the tags are 3321.1, 3321.2 and 3321.3. Each sleep outlasts the test, so one
    // that disappears was killed.
    std::string own_session = std::to_string(3000 + ::getpid() % 1000) + ".2";
    std::string orphaned = std::to_string(3000 + ::getpid() % 1000) + ".3";
    // The third sleeper's parent exits at once: it survives only as an orphan
    // that the job's leader adopted.
    std::string script = "sleep " + in_group + " & setsid sleep " + own_session + " & (setsid sleep " +
                         orphaned + " &) ; wait";
    auto child = spawn_in_teardown_job("sh", {"-c", script}, {}, {}, std::nullopt);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child->pid)), static_cast<pid_t>(child->pid));

    // The sleepers start in their own time; indexing the orphan's list below relies on this having
    // succeeded.
    ASSERT_TRUE(eventually([&] {
        return tagged_sleepers(in_group).size() == 1 && tagged_sleepers(own_session).size() == 1 &&
               tagged_sleepers(orphaned).size() == 1;
    }));
    auto adopted = tagged_sleepers(orphaned)[0];
    EXPECT_EQ(sys::process_parent_pid(adopted), child->pid);

    // A zero timeout only polls; the script's final wait keeps the shell running here.
    auto running = job_child_wait_timeout(*child, 0);
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);

    job_child_kill_tree(*child);
    // Death by signal reads as 128 plus its number, so SIGKILL (9) gives 137.
    EXPECT_EQ(job_child_wait_timeout(*child, 5000).value(), 128 + SIGKILL);
    for (const auto& tag : {in_group, own_session, orphaned})
        EXPECT_TRUE(eventually([&] { return tagged_sleepers(tag).empty(); })) << tag;
}

TEST(TeardownJob, KillTreeAfterTheChildEndedIsHarmless) {
    auto child = spawn_in_teardown_job("true", {}, {}, {}, std::nullopt);
    ASSERT_TRUE(child);
    EXPECT_EQ(job_child_wait_timeout(*child, 5000).value(), 0);
    job_child_kill_tree(*child);  // reaped: nothing is signalled, nothing printed
    // The system hands out an exit status once, so this repeated wait must answer from a kept one.
    EXPECT_EQ(job_child_wait_timeout(*child, 0).value(), 0);
}
