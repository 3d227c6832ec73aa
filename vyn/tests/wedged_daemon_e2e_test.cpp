// A daemon that takes connections and never answers, driven through the built
// binary: a send that needs the daemon still ends within seconds, saying the
// daemon is busy (a real daemon stopped with SIGSTOP), and a send to a ready
// agent, which never needs the daemon, never even knocks on its seed socket
// (a listener of the test's own that counts who connects).
#include <signal.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/transport.hpp"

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

// Stands where the daemon's seed socket would be, accepts every connection,
// never answers, and counts them: any liveness probe would be one.
class SilentSeedSocket {
  public:
    explicit SilentSeedSocket(const std::filesystem::path& home)
        : name_(daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Seed)) {
        auto listener = wire::transport_listen(name_);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        thread_ = std::thread([this] {
            while (auto stream = listener_->accept()) {
                if (closing_) return;
                ++accepted_;
                held_.push_back(std::move(*stream));  // never answered
            }
        });
    }
    ~SilentSeedSocket() {
        closing_ = true;
        listener_->shutdown();
        (void)wire::transport_connect(name_);
        thread_.join();
        listener_->remove_name();
    }
    int accepted() const { return accepted_; }

  private:
    std::string name_;
    std::optional<wire::Listener> listener_;
    std::vector<wire::Stream> held_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

TEST(WedgedDaemon, ASendToAReadyAgentNeverProbesTheDaemon) {
    WedgedHome h;
    h.keep_access_policy();
    pid_t bob = h.start("bob", {"ready", "bob"});
    ASSERT_TRUE(eventually([&] { return h.err("bob") == "READY:bob\n"; }, 20s)) << h.err("bob");
    SilentSeedSocket seed(h.home());

    // A ready agent takes its message on its own listener: no probe of the
    // daemon, so no probe bound per send.
    for (int i = 0; i < 3; ++i) {
        auto sent = run_vyn_with("hello bob", {"send", "bob", "--from", "alice"});
        EXPECT_EQ(sent.err, "SENT:bob\n") << "send " << i;
    }
    EXPECT_EQ(seed.accepted(), 0);
    EXPECT_TRUE(eventually([&] { return h.out("bob").find("hello bob") != std::string::npos; }, 10s));
    (void)bob;
}

TEST(WedgedDaemon, ASendThatNeedsTheDaemonEndsWithinSeconds) {
    WedgedHome h;
    h.keep_access_policy();
    auto start = test::start_node();
    ASSERT_EQ(start.exit_code, 0) << start.err;
    auto daemon = h.daemon_pid();
    ASSERT_TRUE(daemon);

    h.wedge(*daemon);
    ASSERT_FALSE(daemon::daemon_probe_alive_in(h.home(), 300ms));

    // No node holds this id: the cross-node leg needs a daemon, finds one that
    // holds the home and never answers, and says it is busy: it launches no
    // second daemon (which could not take the home) and waits for no window.
    test::Run unknown;
    auto took = timed([&] { unknown = run_vyn_with("x", {"send", "nobody"}); });
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_THAT(unknown.err, EndsWith("WAN_FAIL:nobody — daemon busy, not stopped: every connection is taken\n"));
    EXPECT_NE(unknown.err.find("DAEMON_BUSY: the daemon (pid " + std::to_string(*daemon) + ")"), std::string::npos)
        << unknown.err;
    EXPECT_EQ(unknown.err.find("DAEMON_AUTOSTART"), std::string::npos) << unknown.err;
    EXPECT_LT(took, 12s);

    h.unwedge();
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*daemon); }, 10s));
}

}  // namespace
}  // namespace vyn
