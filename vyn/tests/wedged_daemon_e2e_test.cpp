// A daemon that takes connections and never answers (stopped with SIGSTOP),
// driven through the built binary: a send that needs the daemon still ends
// within seconds with its failure line, and a send to a ready agent, which
// never needs the daemon, does not wait on it at all.
#include <signal.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn {
namespace {

using test::run_vyn;
using test::run_vyn_with;
using test_support::eventually;
using test_support::read_file;
using ::testing::EndsWith;
using namespace std::chrono_literals;

// Whatever happens in the test, the stopped daemon is let go again and every
// process the test started (or made the binary start) ends.
class WedgedHome : public test::BinaryHome {
  public:
    ~WedgedHome() {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            (void)test::wait_vyn(pid);
        }
        for (sys::Pid pid : others_)
            if (sys::pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        if (stopped_) ::kill(static_cast<pid_t>(*stopped_), SIGCONT);
    }
    pid_t start(const std::string& tag, const std::vector<std::string>& args) {
        pid_t pid = test::spawn_vyn(args, file(tag + ".out"), file(tag + ".err"));
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    std::string err(const std::string& tag) const { return read_file(file(tag + ".err")); }
    std::string out(const std::string& tag) const { return read_file(file(tag + ".out")); }
    void wedge(sys::Pid daemon) {
        stopped_ = daemon;
        ::kill(static_cast<pid_t>(daemon), SIGSTOP);
    }
    void unwedge() {
        if (stopped_) ::kill(static_cast<pid_t>(*stopped_), SIGCONT);
        stopped_.reset();
    }
    void also_end(sys::Pid pid) { others_.push_back(pid); }

  private:
    std::vector<pid_t> children_;
    std::vector<sys::Pid> others_;
    std::optional<sys::Pid> stopped_;
};

template <class F>
std::chrono::milliseconds timed(F&& f) {
    const auto began = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

TEST(WedgedDaemon, SendsEndWithinSecondsAndReadyAgentsNeverWaitOnIt) {
    WedgedHome h;
    auto start = run_vyn({"node", "start"});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    auto daemon = h.daemon_pid();
    ASSERT_TRUE(daemon);

    pid_t bob = h.start("bob", {"ready", "bob"});
    ASSERT_TRUE(eventually([&] { return h.err("bob") == "READY:bob\n"; }, 20s)) << h.err("bob");

    h.wedge(*daemon);
    ASSERT_FALSE(daemon::daemon_probe_alive_in(h.home(), 300ms));

    // A ready agent takes its message on its own listener: no probe of the
    // daemon, so no 2 s probe bound per send.
    for (int i = 0; i < 3; ++i) {
        test::Run sent;
        auto took = timed([&] { sent = run_vyn_with("hello bob", {"send", "bob", "--from", "alice"}); });
        EXPECT_EQ(sent.err, "SENT:bob\n");
        EXPECT_LT(took, 1500ms) << "send " << i;
    }
    EXPECT_TRUE(eventually([&] { return h.out("bob").find("hello bob") != std::string::npos; }, 10s));

    // No node holds this id: the cross-node leg needs a daemon, finds one that
    // never answers, launches another (which cannot take the home) and gives
    // up when the start window ends. Without a wall-clock window every probe
    // would add its bound, for minutes.
    test::Run unknown;
    auto took = timed([&] { unknown = run_vyn_with("x", {"send", "nobody"}); });
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_THAT(unknown.err, EndsWith("WAN_FAIL:nobody — daemon did not come up\n"));
    EXPECT_LT(took, 12s);
    EXPECT_GE(took, 4s) << unknown.err;  // the window itself is waited out

    // The daemon the auto-start launched gives up on the home's lock by itself.
    if (auto at = unknown.err.find(": pid ");
        unknown.err.starts_with("DAEMON_AUTOSTART") && at != std::string::npos) {
        auto second = static_cast<sys::Pid>(std::stoul(unknown.err.substr(at + 6)));
        h.also_end(second);
        EXPECT_TRUE(eventually([&] { return !sys::pid_alive(second); }, 20s));
    }

    h.unwedge();
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*daemon); }, 10s));
    (void)bob;
}

}  // namespace
}  // namespace vyn
