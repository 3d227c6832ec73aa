#include "vyn/daemon/launch_rungs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vyn/testing/fixtures.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "vyn/sys/process.hpp"

using namespace vyn;
using namespace vyn::daemon;
using namespace std::chrono_literals;

namespace {

using vyn::test_support::eventually;
using vyn::test_support::read_file;
using vyn::test_support::ScopedEnv;
using vyn::test_support::TempDir;

const std::filesystem::path sleep_program = "/bin/sleep";

}  // namespace

TEST(LaunchRungs, ForcedRungNeedsTheExactLowerCaseWord) {
    const Ladder fallback = {Rung::Wmi, Rung::Schtasks, Rung::Breakaway, Rung::InJob};
    struct Case {
        std::optional<std::string_view> forced;
        Ladder expected;
    } cases[] = {
        {std::nullopt, fallback},
        {"wmi", {Rung::Wmi, Rung::Wmi, Rung::Wmi, Rung::Wmi}},
        {"schtasks", {Rung::Schtasks, Rung::Schtasks, Rung::Schtasks, Rung::Schtasks}},
        {"breakaway", {Rung::Breakaway, Rung::Breakaway, Rung::Breakaway, Rung::Breakaway}},
        {"injob", {Rung::InJob, Rung::InJob, Rung::InJob, Rung::InJob}},
        {"WMI", fallback},
        {"Breakaway", fallback},
        {"in_job", fallback},
        {"", fallback},
        {"breakaway ", fallback},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launch_ladder_for(c.forced), c.expected) << c.forced.value_or("(none)");
    EXPECT_EQ(rung_word(Rung::InJob), "IN_JOB");
    EXPECT_EQ(rung_word(Rung::Schtasks), "SCHTASKS");
}

TEST(LaunchRungs, LadderStopsAtFirstSuccessAndKeepsLastError) {
    std::vector<Rung> tried;
    auto fail_until_injob = [&](Rung rung, const std::filesystem::path&,
                                const std::vector<std::string>&) -> std::expected<sys::Pid, std::string> {
        tried.push_back(rung);
        if (rung == Rung::InJob) return 42;
        return std::unexpected(std::string(rung_word(rung)) + " failed");
    };
    auto outcome = launch_ladder(launch_ladder_for(std::nullopt), "x", {}, fail_until_injob);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->rung, Rung::InJob);
    EXPECT_EQ(outcome->pid, 42u);
    EXPECT_EQ(tried, (std::vector<Rung>{Rung::Wmi, Rung::Schtasks, Rung::Breakaway, Rung::InJob}));

    tried.clear();
    auto forced = launch_ladder(launch_ladder_for("schtasks"), "x", {}, fail_until_injob);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error(), "SCHTASKS failed");
    EXPECT_EQ(tried.size(), 4u);
}

TEST(LaunchRungs, UnavailableRungsFailOnThisPlatform) {
    ScopedEnv force("VYN_FORCE_LAUNCH_RUNG", "wmi");
    ScopedEnv marker("VYN_LAUNCH_RUNG_MARKER", nullptr);
    auto pid = launch_via_rungs(sleep_program, {"30"});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), "WMI launch: not available on this platform");
    EXPECT_FALSE(launch_rung(Rung::Schtasks, sleep_program, {"30"}));
}

TEST(LaunchRungs, ForcedRungsPrintTheirLineAndWriteTheMarker) {
    TempDir dir;
    auto marker_path = dir.path / "rung";
    ScopedEnv marker("VYN_LAUNCH_RUNG_MARKER", marker_path.c_str());
    struct Case {
        const char* forced;
        std::string word;
        bool in_job_line;
    } cases[] = {{"breakaway", "BREAKAWAY", false}, {"injob", "IN_JOB", true}};
    for (const auto& c : cases) {
        ScopedEnv force("VYN_FORCE_LAUNCH_RUNG", c.forced);
        ::testing::internal::CaptureStderr();
        auto pid = launch_via_rungs(sleep_program, {"30"});
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(pid) << pid.error();
        std::string expected = fmt::format("DAEMON_LAUNCH_VIA_{}: pid {}\n", c.word, *pid);
        if (c.in_job_line)
            expected +=
                "DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the launching "
                "terminal/tab closes)\n";
        EXPECT_EQ(err, expected);
        EXPECT_EQ(read_file(marker_path), c.word);
        EXPECT_TRUE(sys::pid_alive(*pid));
        bool ours = sys::process_parent_pid(*pid) == static_cast<sys::Pid>(::getpid());
        EXPECT_EQ(ours, c.in_job_line) << "only the injob rung leaves a child of the launcher";
        sys::terminate_process(*pid);
        EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*pid); }));
    }
}

TEST(LaunchRungs, DefaultLadderOutlivesTheLaunchersSession) {
    ScopedEnv force("VYN_FORCE_LAUNCH_RUNG", nullptr);
    ScopedEnv marker("VYN_LAUNCH_RUNG_MARKER", nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t launcher = ::fork();
    if (launcher == 0) {
        // A terminal session of its own, ended as a whole after the launch.
        ::setsid();
        auto pid = launch_via_rungs(sleep_program, {"30"});
        sys::Pid value = pid ? *pid : 0;
        ssize_t ignored = ::write(fds[1], &value, sizeof value);
        (void)ignored;
        ::kill(0, SIGKILL);
        ::_exit(1);
    }
    ::close(fds[1]);
    sys::Pid daemon = 0;
    ASSERT_EQ(::read(fds[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(launcher, &status, 0);
    ASSERT_NE(daemon, 0u);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sys::pid_alive(daemon));
    EXPECT_NE(::getsid(static_cast<pid_t>(daemon)), launcher);
    sys::terminate_process(daemon);
    EXPECT_TRUE(eventually([&] { return !sys::pid_alive(daemon); }));
}

TEST(LaunchRungs, ElevatedLaunchDropsToTheElevatingUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ScopedEnv force("VYN_FORCE_LAUNCH_RUNG", nullptr);
    ScopedEnv marker("VYN_LAUNCH_RUNG_MARKER", nullptr);
    ScopedEnv pkexec("PKEXEC_UID", nullptr);
    // Tagged so that the launched sleepers can be found and ended.
    std::string tag = std::to_string(4000 + ::getpid() % 1000) + ".5";
    auto find_tagged = [&] {
        std::vector<sys::Pid> found;
        for (auto [pid, parent] : sys::process_snapshot()) {
            (void)parent;
            if (sys::process_command_line(pid) == "/bin/sleep " + tag && sys::pid_alive(pid))
                found.push_back(pid);
        }
        return found;
    };
    {
        ScopedEnv sudo("SUDO_UID", nullptr);
        ::testing::internal::CaptureStderr();
        auto launched = launch_detached(sleep_program, {tag});
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(launched) << launched.error();
        EXPECT_EQ(
            err.rfind("ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated "
                      "token\nDAEMON_LAUNCH_VIA_BREAKAWAY: pid ",
                      0),
            0u)
            << err;
    }
    {
        ScopedEnv sudo("SUDO_UID", "3999999");
        auto launched = launch_detached(sleep_program, {tag});
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().rfind("DEELEVATE_FAIL: ", 0), 0u) << launched.error();
        EXPECT_NE(launched.error().find(" — refusing to start an ELEVATED daemon (it would deny unelevated "
                                        "clients); run vyn from an unelevated shell"),
                  std::string::npos);
    }
    {
        ScopedEnv sudo("SUDO_UID", "65534");
        ::testing::internal::CaptureStderr();
        auto launched = launch_detached(sleep_program, {tag});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no rung runs
        ASSERT_TRUE(launched) << launched.error();
    }
    ASSERT_TRUE(eventually([&] { return find_tagged().size() == 2; }));
    std::vector<std::string> owners;
    for (auto pid : find_tagged()) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Uid:", 0) == 0) owners.push_back(line.substr(5, line.find('\t', 5) - 5));
        sys::terminate_process(pid);
    }
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, (std::vector<std::string>{"0", "65534"}));
}
