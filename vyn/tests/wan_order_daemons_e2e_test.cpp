// Cross-node messages from one sender while the receiving node's brain is
// killed outright, twice and four times, so that its supervisor waits out a
// growing back-off before the next brain takes what came meanwhile: two
// daemons of the built binary on loopback, one connection from A to B as a
// sender reuses it, a listener for bob on B. Every message reaches the
// listener once and in the order it was sent, whether the sender gave up
// waiting for each (the streams pile up on B and come due together) or went
// on waiting, told by B that it holds the message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>


#include "binary_home.hpp"
#include "run_binary.hpp"
#include "two_daemons.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/store/home.hpp"

namespace vyn::wan_order_daemons_e2e_test {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

void start_in(const test::BinaryHome& h) {
    h.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::join_lab(h.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(h));
}

wire::BrokerClient client_with(const fs::path& home, std::chrono::milliseconds deadline) {
    test_support::ScopedEnv vyn_home("VYN_HOME", home.c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.parent_path() / "run").c_str());
    auto client = wire::broker_connect_with_reader(
        daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker), 0, deadline, true);
    if (!client) throw std::runtime_error("broker connect: " + client.error().text());
    return std::move(*client);
}

std::size_t consumers_started(const fs::path& home) {
    const std::string logs = test::logs_of(home);
    std::size_t n = 0;
    for (auto at = logs.find("BRAIN_NET_CONSUMERS_UP"); at != std::string::npos;
         at = logs.find("BRAIN_NET_CONSUMERS_UP", at + 1))
        ++n;
    return n;
}

// Kills B's running brain outright and returns at once: the supervisor
// respawns it after its back-off.
void kill_brain(const fs::path& home) {
    auto pid = test::brain_pid_of(home);
    ASSERT_TRUE(pid) << test_support::read_file(home / "brain.ready");
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !sys::pid_alive(static_cast<sys::Pid>(*pid)); }, 10s));
}

// Until the brain after `before` net consumer starts has its dispatcher up.
bool brain_back(const fs::path& home, std::size_t before) {
    return eventually([&] { return consumers_started(home) > before; }, 120s);
}

// Where each numbered body first shows in the listener's output, in the
// order shown, and how often each shows.
struct Shown {
    std::vector<int> order;
    std::map<int, int> times;
};
Shown shown(const fs::path& out, const std::string& prefix, int count) {
    const std::string all = test_support::read_file(out);
    std::vector<std::pair<std::size_t, int>> at;
    Shown s;
    for (int i = 0; i < count; ++i) {
        // Fewer than ten of each: no body is the start of another.
        const std::string body = prefix + " " + std::to_string(i);
        for (auto p = all.find(body); p != std::string::npos; p = all.find(body, p + 1)) {
            at.emplace_back(p, i);
            ++s.times[i];
        }
    }
    std::ranges::sort(at);
    for (const auto& [_, i] : at)
        if (std::ranges::find(s.order, i) == s.order.end()) s.order.push_back(i);
    return s;
}

std::vector<int> upto(int count) {
    std::vector<int> v(static_cast<std::size_t>(count));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

TEST(WanOrderDaemons, MessagesHeldAcrossBrainCrashesArriveOnceAndInTheOrderSent) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(start_in(a));
    test::BinaryHome b;  // its environment holds from here on
    ASSERT_NO_FATAL_FAILURE(start_in(b));
    std::string a_node, b_node;
    ASSERT_NO_FATAL_FAILURE(test::meet_in_lab(a, b, a_node, b_node));
    auto b_cmd = test::client_of(b.home());
    const auto b_status = test::enabled_status(b_cmd);
    {
        auto dir = store::endpoint_root_dir_in(b.home()) / "bob";
        fs::create_directories(dir);
        std::ofstream(dir / "info.json") << "{}";
    }
    const auto out = b.file("bob.out"), err = b.file("bob.err");
    pid_t bob = test::spawn_vyn({"ready", "bob"}, out.string(), err.string());
    ASSERT_GT(bob, 0);
    ASSERT_TRUE(eventually([&] { return test_support::read_file(err) == "READY:bob\n"; }, 20s))
        << test_support::read_file(err);

    // One sender, its connection reused for every message as `vyn send` does.
    // B beats a message it holds every 10 s: the impatient sender gives up
    // long before, the patient one restarts its wait at each beat.
    auto impatient = client_with(a.home(), 250ms);
    auto patient = client_with(a.home(), 11s);
    auto dialed = wire::broker_net_dial_reusing(patient, b_status.addr);
    ASSERT_TRUE(dialed) << dialed.error().text();
    const auto peer = net::xnode::Peer::of(*dialed);
    auto send = [&](wire::BrokerClient& client, const std::string& prefix, int i) {
        const std::string op = prefix + "-" + std::to_string(i);
        net::wire::WanMessage m{"bob", "alice", prefix + " " + std::to_string(i), op, std::nullopt, std::nullopt};
        auto sent = net::xnode::wan_send(client, peer, m);
        return sent ? std::string(net::xnode::wan_outcome_name(*sent)) : "error: " + sent.error().text();
    };
    ASSERT_EQ(send(patient, "warm", 0), "Delivered");

    // The first kill costs a short back-off; the second, soon after the new
    // brain came, a doubled one. Meanwhile the sender sends eight messages in
    // a row and gives up on each: they all wait on B for the next brain.
    auto brains = consumers_started(b.home());
    ASSERT_NO_FATAL_FAILURE(kill_brain(b.home()));
    ASSERT_TRUE(brain_back(b.home(), brains)) << test::logs_of(b.home());
    brains = consumers_started(b.home());
    ASSERT_NO_FATAL_FAILURE(kill_brain(b.home()));
    constexpr int held = 8;
    std::vector<std::string> gave_up;
    for (int i = 0; i < held; ++i)
        gave_up.push_back(send(impatient, "held", i));
    EXPECT_EQ(consumers_started(b.home()), brains) << "the brain came back before the sends were all made";
    EXPECT_THAT(gave_up, ::testing::Each(::testing::Ne("Delivered")));
    ASSERT_TRUE(brain_back(b.home(), brains)) << test::logs_of(b.home());
    EXPECT_TRUE(eventually([&] { return shown(out, "held", held).times.size() == held; }, 30s))
        << test_support::read_file(out);
    const auto first = shown(out, "held", held);
    EXPECT_EQ(first.order, upto(held)) << test_support::read_file(out);
    for (const auto& [i, n] : first.times)
        EXPECT_EQ(n, 1) << "held " << i << " shown " << n << " times";

    // A third kill and a fourth, which leaves B without a brain for 16 s at
    // least: the sender now waits for each reply, and B keeps telling it that
    // it holds the message, so the first send ends with the outcome once the
    // next brain hands it on, and the others after it.
    brains = consumers_started(b.home());
    ASSERT_NO_FATAL_FAILURE(kill_brain(b.home()));
    ASSERT_TRUE(brain_back(b.home(), brains)) << test::logs_of(b.home());
    brains = consumers_started(b.home());
    ASSERT_NO_FATAL_FAILURE(kill_brain(b.home()));
    constexpr int waited = 3;
    std::vector<std::string> outcomes;
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < waited; ++i)
        outcomes.push_back(send(patient, "waited", i));
    const auto took = SteadyClock::now() - t0;
    EXPECT_THAT(outcomes, ::testing::Each(::testing::Eq("Delivered")));
    // Longer than the sender's own reply wait: the beat kept it waiting.
    EXPECT_GT(took, 11s);
    EXPECT_TRUE(brain_back(b.home(), brains));
    EXPECT_TRUE(eventually([&] { return shown(out, "waited", waited).times.size() == waited; }, 30s))
        << test_support::read_file(out);
    const auto second = shown(out, "waited", waited);
    EXPECT_EQ(second.order, upto(waited)) << test_support::read_file(out);
    for (const auto& [i, n] : second.times)
        EXPECT_EQ(n, 1) << "waited " << i << " shown " << n << " times";
    std::printf("held=%d waited=%d first send waited %lld ms\n", held, waited,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    ::kill(bob, SIGTERM);
    (void)test::wait_vyn(bob);
    test::stop_daemon(b);
    {
        test_support::ScopedEnv home("VYN_HOME", a.home().c_str());
        test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
        test::stop_daemon(a);
    }
}

}  // namespace
}  // namespace vyn::wan_order_daemons_e2e_test
