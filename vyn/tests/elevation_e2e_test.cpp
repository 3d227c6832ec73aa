// The elevated re-run as users meet it: without a terminal or display the
// refusal with the manual command (its secret masked); on a terminal, a sudo
// stand-in that records and runs what it is given, to see that the copy works
// on the caller's home, ends the command with its exit code, and never re-runs
// itself when it is still not elevated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/pty.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/term_child.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::test::elevation_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Everything a terminal showed until it closed (or 60 s passed).
struct TerminalRun {
    std::string screen;
    int exit = -1;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args) {
    sys::PtySpawnRequest req;
    req.program = VYN_BINARY;
    req.argv = {VYN_BINARY};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.env = sys::environment_entries();
    auto spawned = sys::pty_spawn(req);
    if (!spawned) return {};
    TerminalRun result;
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            auto got = spawned->master.read(buf);
            std::lock_guard lock(mu);
            if (!got || *got == 0) {
                closed = true;
                cv.notify_all();
                return;
            }
            result.screen.append(buf, *got);
        }
    });
    {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return closed; });
    }
    auto status = sys::child_reap(spawned->pid);
    reader.join();
    result.exit = status ? *status : -1;
    return result;
}

// A directory holding a `sudo` that appends its arguments (one a line, then
// "---") to `record` and runs them; `prefix` goes before them.
fs::path sudo_stand_in(const fs::path& dir, const fs::path& record, const std::string& prefix = "") {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "sudo") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string()
                                << "'\necho --- >> '" << record.string() << "'\nexec " << prefix << "\"$@\"\n";
    fs::permissions(bin / "sudo", fs::perms::owner_all);
    return bin;
}

std::string with_path(const fs::path& first) {
    const char* path = ::getenv("PATH");
    return first.string() + ":" + (path ? path : "/usr/bin:/bin");
}

TEST(ElevationRerun, WithoutTerminalOrDisplayTheRefusalShowsTheCommandWithoutTheCode) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_FORCE_UNELEVATED");
    BinaryHome h;
    test_support::ScopedEnv unelevated("VYN_TEST_FORCE_UNELEVATED", "1");
    test_support::ScopedEnv display("DISPLAY", nullptr);
    test_support::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    auto run = run_vyn({"subnet", "join", "lab", "--code", "123456"});
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_THAT(run.err, HasSubstr("ELEVATION_REQUIRED: joining a subnet enrolls this machine into its trust "
                                   "fabric — re-run elevated (run as administrator / root)\nre-run elevated:\n"));
    EXPECT_THAT(run.err, HasSubstr("\n  sudo env VYN_HOME=" + h.home().string() + " "));
    EXPECT_THAT(run.err, HasSubstr(" subnet join lab --code <CODE>\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("123456")));
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(store::subnet_path_in(h.home())));
}

TEST(ElevationRerun, OnATerminalSudoRunsTheCopyWhichRefusesRatherThanRerunning) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_FORCE_UNELEVATED");
    BinaryHome h;
    const fs::path record = h.file("sudo-calls");
    test_support::ScopedEnv path("PATH", with_path(sudo_stand_in(h.file("stand-in"), record)).c_str());
    test_support::ScopedEnv unelevated("VYN_TEST_FORCE_UNELEVATED", "1");
    auto run = run_on_terminal({"subnet", "join", "lab", "--code", "123456"});
    // The copy, still unelevated, refused with its own exit code.
    EXPECT_EQ(run.exit, 3) << run.screen;
    const std::string elevating = "ELEVATING: re-running under sudo — you may be prompted for your password.";
    const auto first = run.screen.find(elevating);
    ASSERT_NE(first, std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find(elevating, first + 1), std::string::npos) << run.screen;
    EXPECT_THAT(run.screen, HasSubstr("ELEVATION_REQUIRED: joining a subnet"));
    // One call: the home explicit, the copy marked, the code as typed.
    const std::string calls = test_support::read_file(record);
    EXPECT_EQ(calls, "env\nVYN_HOME=" + h.home().string() + "\nVYN_ELEVATED_RERUN=sudo\n" +
                         fs::canonical(VYN_BINARY).string() + "\nsubnet\njoin\nlab\n--code\n123456\n---\n");
}

TEST(ElevationRerun, TheElevatedCopyWorksOnTheCallersHomeAndItsExitCodeIsTheCommands) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_FORCE_UNELEVATED");
    if (!sys::process_is_elevated()) GTEST_SKIP() << "the copy must really be elevated";
    BinaryHome h;
    fs::create_directories(store::identity_dir_in(h.home()));
    std::ofstream(store::subnet_path_in(h.home()))
        << R"({"subnets":[{"name":"lab","seed_hex":"3132333435363738393031323334353637383930","epoch":1,"created":"5"}]})";
    const fs::path record = h.file("sudo-calls");
    // This stand-in elevates (the copy loses the test's lowering) and, like
    // sudo, drops VYN_HOME: only the explicit home can lead the copy there.
    test_support::ScopedEnv path(
        "PATH", with_path(sudo_stand_in(h.file("stand-in"), record, "env -u VYN_TEST_FORCE_UNELEVATED -u VYN_HOME "))
                    .c_str());
    test_support::ScopedEnv unelevated("VYN_TEST_FORCE_UNELEVATED", "1");
    auto run = run_on_terminal({"subnet", "show-code", "lab"});
    EXPECT_EQ(run.exit, 0) << run.screen;
    EXPECT_THAT(run.screen, HasSubstr("ELEVATING: re-running under sudo"));
    EXPECT_THAT(run.screen, HasSubstr("TOTP:lab (elevated)"));
    EXPECT_THAT(test_support::read_file(record), HasSubstr("VYN_HOME=" + h.home().string() + "\n"));
}

}  // namespace
}  // namespace vyn::test::elevation_e2e
