// The daemon's threads do not grow with the sessions it hosts: every
// session's terminal is served from one event loop, so twenty hosted `cat`
// cost the daemon no more threads than one (a thread per session's reader,
// input writer or exit would add sixty). The sessions still answer, and end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::test::hosted_threads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

class CatHome : public BinaryHome {
  public:
    CatHome() {
        const fs::path dir = file("testcat");
        fs::create_directories(dir);
        std::ofstream(dir / "manifest.toml") << "[adapter]\nname = \"testcat\"\nversion = \"1\"\n"
                                                "min_vyn_core_version = \"0.1\"\n[session.self]\n"
                                                "command = \"session.sh {id}\"\n[env.QAV_SESSION_ID]\n"
                                                "direction = \"inject\"\nvalue = \"{session_id}\"\n";
        // Bound, so that its start is not waited out as one that may end at once; then `cat`.
        write_executable(dir / "session.sh",
                         fmt::format("#!/bin/sh\n'{}' api bind \"$1\" >/dev/null 2>&1\nexec cat\n", VYN_BINARY));
        auto added = run_vyn({"adapter", "add", dir.string()});
        EXPECT_EQ(added.exit_code, 0) << added.err;
        auto started = start_node();
        EXPECT_EQ(started.exit_code, 0) << started.err;
    }
    ~CatHome() { (void)run_vyn({"node", "stop", "--force"}); }
    void host(const std::string& id) const {
        auto created = run_vyn({"endpoint", "create", id, "--adapter", "testcat"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
        auto started = run_vyn({"endpoint", "start", id});
        ASSERT_EQ(started.exit_code, 0) << started.err;
    }
    std::size_t sessions() const {
        auto client = wire::broker_connect(daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker),
                                           wire::now_unix_ms());
        if (!client) return 0;
        auto listed = wire::broker_sessions(*client);
        return listed ? listed->size() : 0;
    }
    std::size_t threads() const {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", *daemon_pid()), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
};

TEST(HostedThreads, TwentyHostedSessionsCostTheDaemonNoThreadPerSession) {
    CatHome h;
    ASSERT_TRUE(h.daemon_pid().has_value());
    h.host("cat0");
    ASSERT_TRUE(eventually([&] { return h.sessions() == 1; }, 30s));
    // Short-lived threads of the start-up (census, replay) come and go: the
    // count is taken once it has settled.
    std::size_t with_one = h.threads();
    (void)eventually(
        [&] {
            with_one = std::min(with_one, h.threads());
            return false;
        },
        2s);
    for (int i = 1; i < 20; ++i)
        h.host(fmt::format("cat{}", i));
    ASSERT_TRUE(eventually([&] { return h.sessions() == 20; }, 30s));
    std::size_t with_twenty = 0;
    EXPECT_TRUE(eventually(
        [&] {
            with_twenty = h.threads();
            return with_twenty <= with_one + 8;
        },
        10s))
        << "one session: " << with_one << " threads, twenty: " << with_twenty;
    // Every one of them still ends when it is stopped.
    for (int i = 0; i < 20; ++i) {
        auto stopped = run_vyn({"endpoint", "stop", fmt::format("cat{}", i)});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    }
    EXPECT_TRUE(eventually([&] { return h.sessions() == 0; }, 30s)) << h.sessions() << " sessions left";
}

}  // namespace
}  // namespace vyn::test::hosted_threads
