// A real daemon in a temporary home and runtime directory, driven through the
// built binary: `vyn node start`, `node stop` and the foreground `node run`,
// with the test talking to the daemon over its seed and broker sockets. Every
// test leaves no daemon behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

#include "binary_home.hpp"
#include "pty_screen.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test_support::eventually;
using test_support::read_file;
using test_support::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The environment every command of a test runs in, with the daemon's sockets
// and log.
class DaemonHome : public test::BinaryHome {
  public:
    std::string seed_name() const {
        return daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Seed);
    }
    std::string broker_name() const {
        return daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker);
    }
    std::string log() const { return read_file(home() / "logs" / "daemon.stderr.log"); }
    // The lines the daemon of `pid` wrote, after its header.
    std::vector<std::string> log_of(sys::Pid pid) const {
        std::istringstream in(log());
        std::vector<std::string> lines;
        const std::string header = fmt::format("=== vyn broker stderr — generation 0 — pid {} ===", pid);
        bool mine = false;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("=== vyn ")) {
                mine = line == header;
                continue;
            }
            if (mine) lines.push_back(line);
        }
        return lines;
    }
};

// Starts the binary with its streams on /dev/null; the caller waits for it.
pid_t spawn_vyn(const std::vector<std::string>& args) {
    return test::spawn_vyn(args, "/dev/null", "/dev/null");
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Where each expected line sits in `lines`; -1 when missing.
std::vector<long> positions(const std::vector<std::string>& lines, const std::vector<std::string>& prefixes) {
    std::vector<long> at;
    for (const auto& prefix : prefixes) {
        auto it =
            std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
        at.push_back(it == lines.end() ? -1 : it - lines.begin());
    }
    return at;
}

TEST(NodeDaemon, StartTalkStopLeavesNothingRunning) {
    DaemonHome h;
    {
        std::ofstream(h.home() / "daemon.json")
            << R"({"detached_subnets": ["b", "a", "b"], "startup_endpoints": [)"
            << R"({"id": "engine-room", "adapter": "claude"}, {"id": "alpha", "adapter": "claude:fast"}]})";
    }

    // Nothing runs yet: a stop says so and still leaves the operator stop.
    auto idle = run_vyn({"node", "stop"});
    EXPECT_EQ(idle.exit_code, 0);
    EXPECT_EQ(idle.err, "DAEMON_NOT_RUNNING (already stopped)\n");
    EXPECT_THAT(read_file(h.home() / "daemon-stop.inhibit"),
                StartsWith("stopped_by_operator_at_epoch_secs="));

    auto start = run_vyn({"node", "start"});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    EXPECT_THAT(start.err, HasSubstr("DAEMON_LAUNCH_VIA_BREAKAWAY: pid "));
    EXPECT_THAT(start.err, ::testing::EndsWith("DAEMON_STARTED\n"));
    EXPECT_FALSE(fs::exists(h.home() / "daemon-stop.inhibit"));  // node start lifts the operator stop
    auto pid = h.daemon_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(sys::pid_alive(*pid));

    auto again = run_vyn({"node", "start"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "DAEMON_ALREADY_RUNNING\n");

    // Its sockets: the seed socket keeps a seed, the broker lists no sessions.
    ASSERT_TRUE(daemon::seed_ping(h.seed_name()));
    ASSERT_TRUE(daemon::seed_put_call(h.seed_name(), daemon::Seed{77, "sess", std::nullopt, "now"}));
    auto taken = daemon::seed_take_call(h.seed_name(), 77);
    ASSERT_TRUE(taken && taken->has_value());
    EXPECT_EQ((*taken)->session_id, "sess");
    auto broker = wire::broker_connect(h.broker_name(), 0);
    ASSERT_TRUE(broker) << broker.error().text();
    auto sessions = wire::broker_sessions(*broker);
    ASSERT_TRUE(sessions) << sessions.error().text();
    EXPECT_TRUE(sessions->empty());

    EXPECT_EQ(read_file(h.home() / "identity" / "attachment.json"),
              "{\n  \"detached\": [\n    \"a\",\n    \"b\"\n  ]\n}");

    // A second daemon on the same home gives up before it touches anything.
    auto second = run_vyn({"node", "run"});
    EXPECT_EQ(second.exit_code, 1);
    // Its standard error a pipe (a script's capture), it says why there too.
    EXPECT_EQ(second.err, "DAEMON_EXIT: another daemon already serves this home (" +
                              (h.home() / "daemon.lock").string() + " is held) — `vyn node stop` it first\n");
    EXPECT_EQ(h.daemon_pid(), pid);
    EXPECT_TRUE(sys::pid_alive(*pid));
    // Run from a terminal, it says why there, not only in the log.
    {
        test::PtyScreen terminal({VYN_BINARY, "node", "run"});
        EXPECT_TRUE(terminal.wait_for("DAEMON_EXIT: another daemon already serves this home (", 30s))
            << terminal.text();
        EXPECT_EQ(terminal.wait_exit(30s), 1) << terminal.text();
    }
    EXPECT_TRUE(sys::pid_alive(*pid));

    auto stop = run_vyn({"node", "stop"});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
    EXPECT_THAT(read_file(h.home() / "daemon-stop.inhibit"),
                StartsWith("stopped_by_operator_at_epoch_secs="));
    EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*pid); }));
    EXPECT_FALSE(daemon::daemon_probe_alive_in(h.home()));

    auto stopped_again = run_vyn({"node", "stop"});
    EXPECT_EQ(stopped_again.err, "DAEMON_NOT_RUNNING (already stopped)\n");

    // The log: the start-up lines in their order, the replay's lines, and the
    // refused second daemon's exit line under its own header.
    auto lines = h.log_of(*pid);
    auto at = positions(lines, {"SUBNET_DETACHED:a (startup default — run: vyn subnet attach a)",
                                "SUBNET_DETACHED:b (startup default — run: vyn subnet attach b)",
                                "DOCS_SERVER_"});
    for (std::size_t i = 0; i < at.size(); ++i) {
        ASSERT_GE(at[i], 0) << "missing line " << i << " in:\n" << h.log();
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << h.log();
        }
    }
    auto replay =
        positions(lines, {"ENDPOINT_AUTOSTART_SKIP:engine-room: 'engine-room' is reserved",
                          "ENDPOINT_AUTOSTART_SKIP:alpha: saved adapter 'claude:fast' unresolvable ("});
    EXPECT_GE(replay[0], 0) << h.log();
    EXPECT_GT(replay[1], replay[0]) << h.log();
    EXPECT_GE(positions(lines, {"PERCH_CENSUS: 0 perch dir(s)"})[0], 0) << h.log();
    // The peer network host started (on loopback, as the test home asks).
    EXPECT_EQ(positions(lines, {"NET_BIND_FAIL: "})[0], -1) << h.log();
    EXPECT_THAT(h.log(), HasSubstr("DAEMON_EXIT: another daemon already serves this home ("));
}

TEST(NodeDaemon, ForegroundRunEndsWithTheStop) {
    DaemonHome h;
    pid_t child = spawn_vyn({"node", "run"});
    ASSERT_GT(child, 0);
    bool up = eventually([&] { return daemon::daemon_probe_alive_in(h.home()); }, 20s);
    if (!up) {
        ::kill(child, SIGKILL);
        (void)wait_exit(child, 5s);
        FAIL() << "the foreground daemon never answered:\n" << h.log();
    }
    EXPECT_EQ(h.daemon_pid(), std::optional<sys::Pid>(static_cast<sys::Pid>(child)));

    {
        // Inside an endpoint's session the stop is refused, whatever the flags.
        ScopedEnv inside("VYN_ENDPOINT_ID", "alpha");
        auto refused = run_vyn({"node", "stop", "--force"});
        EXPECT_EQ(refused.exit_code, 3);
        EXPECT_EQ(
            refused.err,
            "DAEMON_STOP_REFUSED: a broker-stopping command is never run by an vyn endpoint "
            "($VYN_ENDPOINT_ID "
            "is set). this would stop the broker that hosts every vyn-hosted endpoint on this node. No flag "
            "overrides this, `--force` included. if you are a human whose shell inherited this, clear it and "
            "re-run: unset VYN_ENDPOINT_ID\n");
        EXPECT_FALSE(fs::exists(h.home() / "daemon-stop.inhibit"));
    }

    // The test stands where the user's shell would, and reaps its child as
    // the shell does, while the stop is still waiting for that.
    auto reaped = std::async(std::launch::async, [&] { return wait_exit(child, 30s); });
    auto stop = run_vyn({"node", "stop"});
    EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
    auto code = reaped.get();
    if (!code) {
        ::kill(child, SIGKILL);
        (void)wait_exit(child, 5s);
    }
    EXPECT_EQ(code, std::optional<int>(0));
}

}  // namespace
}  // namespace vyn
