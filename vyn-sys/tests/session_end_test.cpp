#include "vyn/sys/session_end.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "vyn/testing/scratch_dir.hpp"

using namespace vyn::sys;
using namespace std::chrono_literals;
using vyn::test_support::eventually;
using vyn::test_support::read_file;
using vyn::testing::ScratchDir;

namespace {

// A shell leading its own process group, as a session's program leads the
// group of its terminal; it writes "ready" once its traps are set.
pid_t start_group_leader(const std::string& script) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

// The test reaps its children only after the end, so they stay its own throughout.
bool unreaped_child(const std::function<void()>& act) {
    act();
    return true;
}

}  // namespace

TEST(SessionEnd, TheHangupComesFirstAndAKillOnlyAfterBothGraces) {
    struct Case {
        const char* traps;
        SessionEnd ended;
        const char* noted;  // what the handler that ran wrote
        bool killed;
    };
    const Case cases[] = {
        {"trap 'echo hup > \"$N\"; exit 0' HUP", SessionEnd::Hangup, "hup\n", false},
        {"trap '' HUP; trap 'echo term > \"$N\"; exit 0' TERM", SessionEnd::Terminate, "term\n", false},
        {"trap '' HUP TERM", SessionEnd::Killed, "", true},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const auto note = dir / "note";
        const auto ready = dir / "ready";
        const std::string script = "N='" + note.string() + "'; " + c.traps + "; : > '" + ready.string() +
                                   "'; while :; do sleep 0.05; done";
        const pid_t pid = start_group_leader(script);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }, 10s)) << c.traps;

        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(end_session_tree(static_cast<Pid>(pid), unreaped_child, SessionEndGrace{300ms, 300ms}),
                  c.ended)
            << c.traps;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.traps;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, c.killed) << c.traps << " " << status;
        EXPECT_EQ(vyn::test_support::read_file(note), c.noted) << c.traps;
        // Nothing of the group is left, the loop's sleeps included.
        EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0; }, 5s)) << c.traps;
    }
}

TEST(SessionEnd, AnIdOutOfRangeSignalsNothing) {
    for (Pid bad : {Pid{0}, static_cast<Pid>(INT32_MAX) + 1, Pid{0xffffffff}})
        EXPECT_EQ(end_session_tree(bad, unreaped_child, SessionEndGrace{10ms, 10ms}), SessionEnd::Killed);
}

// Once the session's program was reaped, its id may lead another process's
// group: here a group leader with a child stands for that process, and the
// end must reach neither of them.
TEST(SessionEnd, ARootAlreadyReapedSignalsNothing) {
    ScratchDir dir;
    const auto ready = dir / "ready";
    const pid_t pid = start_group_leader("sleep 30 & : > '" + ready.string() + "'; wait");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }, 10s));
    int holds = 0;
    auto reaped = [&](const std::function<void()>&) {
        ++holds;
        return false;
    };
    EXPECT_EQ(end_session_tree(static_cast<Pid>(pid), reaped, SessionEndGrace{200ms, 200ms}),
              SessionEnd::Reaped);
    EXPECT_EQ(holds, 1);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the stand-in was signalled: " << status;
    EXPECT_EQ(::kill(-pid, 0), 0);
    ::kill(-pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}
