// `vyn node stop` through the built binary answers only once the daemon's
// process has ended, been reaped and let go of the home: the status and the stop that
// follow at once find nothing running, never a busy daemon, and a stop that
// meets a daemon already on its way out waits for it instead of calling it busy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_run.hpp"
#include "vyn/sys/process_watch.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn {
namespace {

using test::run_vyn;
using test_support::read_file;

// Rounds of start, stop and status; VYN_TEST_STOP_ROUNDS sets more for a run by hand.
int stop_rounds() {
    const char* set = std::getenv("VYN_TEST_STOP_ROUNDS");
    return set ? std::atoi(set) : 8;
}

TEST(NodeStopBarrier, AStopAnswersOnceTheProcessHasEndedSoStatusAndStopFindNothingRunning) {
    test::BinaryHome h;
    const int rounds = stop_rounds();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto started = test::start_node();
        ASSERT_EQ(started.exit_code, 0) << started.err;
        auto pid = h.daemon_pid();
        ASSERT_TRUE(pid);
        const sys::ProcessWatch daemon(*pid);

        auto stopped = run_vyn({"node", "stop"});
        ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n");
        EXPECT_TRUE(daemon.gone()) << "the stop answered while pid " << *pid << " still ran";
        // Ended and reaped: a start that follows at once never has it beside its own daemon.
        EXPECT_TRUE(daemon.reaped()) << "the stop answered while pid " << *pid << " was not yet reaped";
        EXPECT_FALSE(daemon::daemon_instance_guard_held(h.home()));

        auto status = run_vyn({"node", "status"});
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_TRUE(status.out.starts_with("daemon: not running\n")) << status.out;
        auto again = run_vyn({"node", "stop"});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(again.err, "DAEMON_NOT_RUNNING (already stopped)\n");
    }
}

// Two stops at once: one of them stops the daemon, the other meets it on its
// way out (or already gone); neither calls it busy, and both answer only once
// it has ended.
TEST(NodeStopBarrier, AStopThatMeetsADaemonOnItsWayOutWaitsForItAndNeverSaysBusy) {
    test::BinaryHome h;
    const int rounds = stop_rounds();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto started = test::start_node();
        ASSERT_EQ(started.exit_code, 0) << started.err;
        auto pid = h.daemon_pid();
        ASSERT_TRUE(pid);
        const sys::ProcessWatch daemon(*pid);

        const pid_t first = test::spawn_vyn({"node", "stop"}, h.file("first.out"), h.file("first.err"));
        const pid_t second = test::spawn_vyn({"node", "stop"}, h.file("second.out"), h.file("second.err"));
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        // A status in the window says the daemon is stopping or not running.
        auto status = run_vyn({"node", "status"});
        EXPECT_EQ(status.out.find("busy"), std::string::npos) << status.out;
        EXPECT_TRUE(status.out.starts_with("daemon: stopping — ") || status.out.starts_with("daemon: not running\n") ||
                    status.out.starts_with("daemon: running (pid "))
            << status.out;
        const int first_code = test::wait_vyn(first);
        const int second_code = test::wait_vyn(second);
        for (const auto& [code, tag] : {std::pair{first_code, "first"}, std::pair{second_code, "second"}}) {
            const std::string err = read_file(h.file(std::string(tag) + ".err"));
            EXPECT_EQ(code, 0) << tag << ": " << err;
            EXPECT_TRUE(err == "DAEMON_STOPPED\n" || err == "DAEMON_NOT_RUNNING (already stopped)\n")
                << tag << ": " << err;
        }
        EXPECT_TRUE(daemon.gone()) << "both stops answered while pid " << *pid << " still ran";
        EXPECT_TRUE(daemon.reaped()) << "both stops answered while pid " << *pid << " was not yet reaped";
        EXPECT_FALSE(daemon::daemon_instance_guard_held(h.home()));
    }
}

}  // namespace
}  // namespace vyn
