// What `vyn node status` and `vyn node stop` say of a daemon that cannot do
// what it usually does, through the built binary and the daemon's real
// sockets: one whose node key cannot be read runs without the network and
// never retries; one whose connections are all held by silent clients is busy,
// not stopped, to status, stop and send alike, and gets its slots back once
// the silent clients' time is up; one the operator stopped is said to be
// stopped, with `vyn node start` to bring it back, by every command that
// would have started it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test_support::eventually;
using test_support::ScopedEnv;
using namespace std::chrono_literals;

TEST(NodeStatus, AnUnreadableNodeKeyIsNamedAndNoRetryPromised) {
    test::BinaryHome h;
    const fs::path key = h.home() / "identity/node.key";
    testing::write_text(key, "not a key\n");
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto status = run_vyn({"node", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("connection: no connection — the node key " + key.string() +
                              " cannot be read, so the daemon runs without the network and does not retry"),
              std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("retrying in background"), std::string::npos) << status.out;
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

TEST(NodeStatus, SilentClientsMakeTheDaemonBusyNotStoppedAndLoseTheirSlots) {
    test::BinaryHome h;
    ScopedEnv broker_cap("VYN_BROKER_MAX_CONNECTIONS", "3");
    ScopedEnv seed_cap("VYN_SEED_MAX_CONNECTIONS", "2");
    // Long enough that the status and the stop below both meet the silent
    // clients on a loaded machine (two cores under a sanitizer took more than
    // 10 s for both), short enough to see them lose their slots.
    ScopedEnv wait("VYN_REQUEST_WAIT_MS", "20000");
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;

    // Every slot of both sockets taken by a client that says hello and nothing more.
    // The daemon's own brain keeps a connection to the broker from its start:
    // when it came first it holds a slot, the broker closes the client past
    // the cap unread, and the slots are all taken with one client fewer.
    std::vector<wire::Stream> silent;
    auto fill = [&](daemon::DaemonSocket which, int n) {
        const std::string name = daemon::daemon_socket_name_in(h.home(), which);
        for (int i = 0; i < n; ++i) {
            auto s = wire::transport_connect(name);
            ASSERT_TRUE(s) << s.error().text();
            if (!wire::send_hello(*s, wire::Role::Brain)) {
                ASSERT_GT(i, 0) << "not one slot of " << name << " for a silent client";
                return;
            }
            silent.push_back(std::move(*s));
        }
    };
    fill(daemon::DaemonSocket::Broker, 3);
    fill(daemon::DaemonSocket::Seed, 2);
    std::this_thread::sleep_for(300ms);

    auto status = run_vyn({"node", "status"});
    EXPECT_EQ(status.out.rfind("daemon: running but busy — the daemon (pid ", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("every connection is taken"), std::string::npos) << status.out;
    auto stop = run_vyn({"node", "stop"});
    EXPECT_EQ(stop.exit_code, 1) << stop.err;
    EXPECT_NE(stop.err.find("DAEMON_BUSY: the daemon (pid "), std::string::npos) << stop.err;
    EXPECT_EQ(stop.err.find("DAEMON_NOT_RUNNING"), std::string::npos) << stop.err;
    // That stop stopped nothing, so it leaves no operator stop behind, and a
    // send that needs the daemon says it is busy: not stopped by the operator,
    // and no second daemon started beside it.
    EXPECT_FALSE(store::operator_stop_standing_in(h.home()));
    auto sent = test::run_vyn_with("hi", {"send", "ghost"});
    EXPECT_NE(sent.exit_code, 0) << sent.err;
    EXPECT_NE(sent.err.find("DAEMON_BUSY: the daemon (pid "), std::string::npos) << sent.err;
    EXPECT_EQ(sent.err.find("DAEMON_START_DECLINED"), std::string::npos) << sent.err;
    EXPECT_EQ(sent.err.find("DAEMON_AUTOSTART"), std::string::npos) << sent.err;

    // Past the wait the silent ones are closed and the daemon answers again.
    ASSERT_TRUE(eventually(
        [&] { return run_vyn({"node", "status"}).out.starts_with("daemon: running (pid "); }, 60s));
    auto stopped = run_vyn({"node", "stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("DAEMON_STOPPED"), std::string::npos) << stopped.err;
}

TEST(NodeStatus, ADaemonTheOperatorStoppedIsSaidStoppedNotStartedByAnyCommand) {
    test::BinaryHome h;
    ASSERT_EQ(test::start_node().exit_code, 0);
    auto stopped = run_vyn({"node", "stop"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;

    auto status = run_vyn({"subnet", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(
        status.out.find("The daemon is NOT running — it was stopped by the operator (vyn node stop), and "
                        "nothing starts it until vyn node start brings it back."),
        std::string::npos)
        << status.out;
    EXPECT_NE(
        status.out.find("stopped by the operator (vyn node stop); these rows are last-known gossip, not "
                        "live reachability; vyn node start brings it back."),
        std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("auto-starts"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("start it with any vyn command"), std::string::npos) << status.out;

    // The join is refused as before (its last line and exit), without
    // announcing a start that the stop declines.
    auto join = run_vyn({"subnet", "join", "lab"});
    EXPECT_NE(join.exit_code, 0) << join.err;
    EXPECT_EQ(join.err.find("coming online"), std::string::npos) << join.err;
    EXPECT_NE(join.err.find("DAEMON_START_DECLINED: daemon stopped by operator — vyn node start to resume"),
              std::string::npos)
        << join.err;

    // A name that is no endpoint here: not blamed on a daemon that failed.
    auto sent = test::run_vyn_with("hi", {"send", "nobody"});
    EXPECT_EQ(sent.exit_code, 1) << sent.err;
    EXPECT_TRUE(
        sent.err.ends_with("WAN_FAIL:nobody — not listening here, and the daemon that would reach the "
                           "other nodes was stopped by the operator (`vyn node start` brings it back)\n"))
        << sent.err;
    EXPECT_EQ(sent.err.find("did not come up"), std::string::npos) << sent.err;
    EXPECT_TRUE(store::operator_stop_standing_in(h.home()));
}

}  // namespace
}  // namespace vyn
