// A daemon that takes connections and never answers, driven through the built
// binary: a send that needs the daemon still ends within seconds, saying the
// daemon is busy (a real daemon stopped with SIGSTOP), and a send to a ready
// agent, which never needs the daemon, never even knocks on its seed socket
// (a listener of the test's own that counts who connects). A daemon killed a
// moment before the send is not busy but gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/daemon_run.hpp"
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

// Whether `pid` waits for a file lock: /proc/locks marks each waiter "->".
bool waits_for_a_lock(pid_t pid) {
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        const auto arrow = line.find("->");
        if (arrow == std::string::npos) continue;
        std::istringstream words(line.substr(arrow + 2));
        std::string kind, advisory, mode;
        pid_t waiter = 0;
        if (words >> kind >> advisory >> mode >> waiter && waiter == pid) return true;
    }
    return false;
}

// A daemon killed a moment ago is gone, not busy. Its sockets close some
// milliseconds before its process lets go of the home's guard, and a send in
// that moment found the guard held and no one answering, and said the daemon
// was busy with every connection taken. It now starts a daemon, as a send
// does when none runs. First the daemon is killed and sent to at once, a few
// times (a fast build hits the moment most times); then the moment is held
// open by a process that holds the guard as the ending daemon did and ends
// once the send waits for it.
TEST(WedgedDaemon, ASendRightAfterItsDaemonWasKilledIsToldItIsGoneNotBusy) {
    WedgedHome h;
    h.keep_access_policy();
    const auto told_gone = [](const test::Run& sent) {
        EXPECT_EQ(sent.exit_code, 1) << sent.err;
        EXPECT_THAT(sent.err, EndsWith("NO_PERCH:nobody is not listening\n"));
        EXPECT_EQ(sent.err.find("busy"), std::string::npos) << sent.err;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto start = test::start_node();
        ASSERT_EQ(start.exit_code, 0) << start.err;
        auto daemon = h.daemon_pid();
        ASSERT_TRUE(daemon);
        h.also_end(*daemon);
        ASSERT_EQ(::kill(static_cast<pid_t>(*daemon), SIGKILL), 0);
        told_gone(run_vyn_with("x", {"send", "nobody"}));
    }

    auto daemon = h.daemon_pid();
    ASSERT_TRUE(daemon);
    h.also_end(*daemon);
    ::kill(static_cast<pid_t>(*daemon), SIGKILL);
    ASSERT_TRUE(daemon::daemon_instance_guard_wait_released(h.home(), 10s));
    // The ending daemon's last moment: the guard held, no socket listening.
    const std::string guard = daemon::daemon_instance_lock_path_in(h.home()).string();
    const pid_t ending = ::fork();
    ASSERT_GE(ending, 0);
    if (ending == 0) {
        const int fd = ::open(guard.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        for (;;) ::pause();
    }
    h.also_end(ending);
    ASSERT_TRUE(eventually([&] { return daemon::daemon_instance_guard_held(h.home()); }, 10s));
    const auto input = h.file("gone.in");
    std::ofstream(input) << "x\n";
    const pid_t sender = test::spawn_vyn({"send", "nobody"}, h.file("gone.out"), h.file("gone.err"), input);
    ASSERT_GT(sender, 0);
    const bool waited = eventually([&] { return waits_for_a_lock(sender); }, 20s);
    ::kill(ending, SIGKILL);
    (void)test::wait_vyn(ending);
    test::Run sent;
    sent.exit_code = test::wait_vyn(sender);
    sent.err = h.err("gone");
    EXPECT_TRUE(waited) << "the send did not wait for the guard to go\n" << sent.err;
    told_gone(sent);
    EXPECT_NE(sent.err.find("DAEMON_AUTOSTART"), std::string::npos) << sent.err;
    if (auto started = h.daemon_pid()) h.also_end(*started);
    (void)run_vyn({"node", "stop", "--force"});
}

}  // namespace
}  // namespace vyn
