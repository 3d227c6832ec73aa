// One cross-node message between two daemons of the built binary on
// loopback, each with a home and runtime directory of its own, both in
// subnet "lab": A's broker client dials B and runs the message exchange
// through both brokers and the QUIC stream between them; B's dispatch loop
// hands the stream to the receiver, which answers with its landing. A
// receiving daemon killed at any step of a message keeps it exactly once
// when the sender retries the operation after the restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "two_daemons.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/xnode/request.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/testing/test_seams.hpp"

namespace vyn::wan_exchange_daemons_e2e_test {
namespace {

namespace fs = std::filesystem;
using test::run_vyn;
using test_support::eventually;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

void start_in(const test::BinaryHome& h) {
    std::ofstream(h.home() / "daemon.json") << R"({"relay": "disabled"})";
    h.keep_access_policy();
    store::SubnetSeed seed{};
    seed.fill(0x5a);
    store::SubnetStore subnets;
    ASSERT_TRUE(store::subnet_store_add_joined(subnets, "lab", seed, 1, std::nullopt, std::nullopt));
    fs::create_directories(store::subnet_path_in(h.home()).parent_path());
    ASSERT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(h.home())));
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
}

std::string broker_of(const fs::path& home) {
    test_support::ScopedEnv vyn_home("VYN_HOME", home.c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.parent_path() / "run").c_str());
    return daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker);
}

// The socket name resolves in the runtime directory beside the home.
wire::BrokerClient pump_client(const fs::path& home, std::chrono::milliseconds deadline) {
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.parent_path() / "run").c_str());
    auto client = wire::broker_connect_with_reader(broker_of(home), 0, deadline, true);
    EXPECT_TRUE(client) << client.error().text();
    return std::move(*client);
}

wire::NetStatusReply enabled(wire::BrokerClient& client) {
    std::optional<wire::NetStatusReply> status;
    EXPECT_TRUE(eventually(
        [&] {
            auto got = wire::broker_net_status(client);
            if (got && got->enabled) status = *got;
            return status.has_value();
        },
        20s));
    return status.value_or(wire::NetStatusReply{});
}

void add_perch(const fs::path& home, const std::string& id) {
    auto dir = store::endpoint_root_dir_in(home) / id;
    fs::create_directories(dir);
    std::ofstream(dir / "info.json") << "{}";
}

// A's send of one message to bob on B, which B's dispatcher serves.
std::expected<net::xnode::WanOutcome, wire::IoError> exchange(
    const fs::path& a_home, const fs::path& b_home, const std::string& op_id,
    std::chrono::milliseconds deadline = 10s, std::optional<std::string> body = std::nullopt) {
    auto a = pump_client(a_home, deadline);
    auto b = pump_client(b_home, 5s);
    const auto b_status = enabled(b);
    enabled(a);
    EXPECT_TRUE(test::net_consumers_up(b_home)) << test::logs_of(b_home);
    auto dialed = wire::broker_net_dial(a, b_status.addr);
    EXPECT_TRUE(dialed) << dialed.error().text();
    if (!dialed) return std::unexpected(dialed.error());
    net::wire::WanMessage m{"bob", "alice",      body.value_or("hello from alice " + op_id),
                            op_id, std::nullopt, std::nullopt};
    return net::xnode::wan_send(a, net::xnode::Peer::of(*dialed), m);
}

std::string wan_outcome_text(const std::expected<net::xnode::WanOutcome, wire::IoError>& sent) {
    return sent ? std::string(net::xnode::wan_outcome_name(*sent)) : "error: " + sent.error().text();
}

TEST(WanExchangeDaemons, SpooledThenCollectedAndDeliveredToAListener) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(start_in(a));
    {
        test::BinaryHome b;  // its environment holds from here on
        ASSERT_NO_FATAL_FAILURE(start_in(b));
        add_perch(b.home(), "bob");

        auto spooled = exchange(a.home(), b.home(), "op-1");
        EXPECT_EQ(wan_outcome_text(spooled), "Spooled");
        auto once = run_vyn({"ready", "bob", "--once"});
        EXPECT_EQ(once.exit_code, 0) << once.err;
        EXPECT_THAT(once.out, HasSubstr("hello from alice op-1"));

        const auto out = b.file("bob.out"), err = b.file("bob.err");
        pid_t bob = test::spawn_vyn({"ready", "bob"}, out.string(), err.string());
        ASSERT_GT(bob, 0);
        EXPECT_TRUE(eventually([&] { return test_support::read_file(err) == "READY:bob\n"; }, 20s))
            << test_support::read_file(err);
        auto live = exchange(a.home(), b.home(), "op-2");
        EXPECT_EQ(wan_outcome_text(live), "Delivered");
        EXPECT_TRUE(eventually(
            [&] { return test_support::read_file(out).find("hello from alice op-2") != std::string::npos; },
            10s))
            << test_support::read_file(out);
        ::kill(bob, SIGTERM);
        (void)test::wait_vyn(bob);
        EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
    }
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

TEST(WanExchangeDaemons, AReceiverThatDiesAfterSpoolingIsNeverReportedAsHolding) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_WAN_RECEIVE_HOLD_MS");
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(start_in(a));
    test::BinaryHome b;
    // B's receiver holds its answer for 3 s after spooling; B's daemon dies meanwhile.
    std::optional<test_support::ScopedEnv> hold;
    hold.emplace("VYN_WAN_RECEIVE_HOLD_MS", "3000");
    ASSERT_NO_FATAL_FAILURE(start_in(b));
    hold.reset();
    add_perch(b.home(), "bob");
    const auto bob_dir = store::endpoint_root_dir_in(b.home()) / "bob";
    std::jthread killer([&] {
        if (eventually(
                [&] {
                    auto n = store::spool_count_pending(bob_dir);
                    return n && *n == 1;
                },
                30s))
            if (auto pid = b.daemon_pid()) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    });
    auto held = exchange(a.home(), b.home(), "op-3", 5s);
    killer.join();
    EXPECT_NE(wan_outcome_text(held), "Delivered");
    EXPECT_NE(wan_outcome_text(held), "Spooled");
    auto waiting = store::spool_count_pending(bob_dir);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(*waiting, 1u);
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

// How many brains of the home have started their net consumers so far.
std::size_t consumers_started(const fs::path& home) {
    const std::string logs = test::logs_of(home);
    std::size_t n = 0;
    for (auto at = logs.find("BRAIN_NET_CONSUMERS_UP"); at != std::string::npos;
         at = logs.find("BRAIN_NET_CONSUMERS_UP", at + 1))
        ++n;
    return n;
}

// The waiting messages of bob on B that carry `text`.
std::size_t spooled_with(const fs::path& bob_dir, const std::string& text) {
    auto rows = store::spool_peek_pending(bob_dir);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return 0;
    return static_cast<std::size_t>(
        std::ranges::count_if(*rows, [&](const auto& r) { return r.body.find(text) != std::string::npos; }));
}

// B's daemon (and its brain) killed outright at each step between taking a
// message off the stream and committing it to the spool, then started again:
// the sender's retry of the same operation id finds the message kept exactly
// once, spooled anew when the kill came before the commit.
TEST(WanExchangeDaemons, AReceiverKilledAtEachStepKeepsTheRetriedMessageExactlyOnce) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_WAN_RECEIVE_KILL_AT");
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(start_in(a));
    test::BinaryHome b;
    add_perch(b.home(), "bob");
    const auto bob_dir = store::endpoint_root_dir_in(b.home()) / "bob";
    for (const std::string step : {"received", "checked", "recorded", "inserted", "committed"}) {
        SCOPED_TRACE(step);
        const std::string op = "op-kill-" + step;
        const std::string body = "hello from alice " + op;
        {
            test_support::ScopedEnv kill("VYN_TEST_WAN_RECEIVE_KILL_AT", step.c_str());
            ASSERT_NO_FATAL_FAILURE(start_in(b));
        }
        const auto killed = b.daemon_pid();
        ASSERT_TRUE(killed);
        auto cut = exchange(a.home(), b.home(), op, 5s);
        EXPECT_THAT(wan_outcome_text(cut),
                    ::testing::Not(::testing::AnyOf("Delivered", "Spooled", "Duplicate")));
        ASSERT_TRUE(eventually([&] { return !sys::pid_alive(*killed); }, 20s));
        EXPECT_EQ(spooled_with(bob_dir, body), step == "committed" ? 1u : 0u);

        const auto brains = consumers_started(b.home());
        ASSERT_NO_FATAL_FAILURE(start_in(b));
        ASSERT_TRUE(eventually([&] { return consumers_started(b.home()) > brains; }, 120s))
            << test::logs_of(b.home());
        auto retried = exchange(a.home(), b.home(), op);
        EXPECT_EQ(wan_outcome_text(retried), step == "committed" ? "Duplicate" : "Spooled");
        EXPECT_EQ(spooled_with(bob_dir, body), 1u);
        EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
        if (auto pid = b.daemon_pid()) {
            EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*pid); }, 20s));
        }
    }
    const auto waiting = store::spool_count_pending(bob_dir);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(*waiting, 5u);
}

// How many times a listener's output shows `text`.
std::size_t shown_count(const fs::path& out, const std::string& text) {
    const std::string all = test_support::read_file(out);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

// B's listener shows the message, and B's daemon and brain are killed before
// the receiver records the operation id; the user starts both again. The
// sender's retry of the same operation reaches the new listener, which knows
// it has shown the message (the listener that showed it is gone too) and
// takes it without showing it a second time.
TEST(WanExchangeDaemons, AReceiverKilledAfterTheListenerShowedTheMessageIsNotShownAgain) {
    VYN_SKIP_WITHOUT_TEST_SEAMS("VYN_TEST_WAN_RECEIVE_KILL_AT");
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(start_in(a));
    test::BinaryHome b;
    {
        test_support::ScopedEnv kill("VYN_TEST_WAN_RECEIVE_KILL_AT", "delivered");
        ASSERT_NO_FATAL_FAILURE(start_in(b));
    }
    add_perch(b.home(), "bob");
    auto listen = [&](const std::string& name) {
        const auto out = b.file(name + ".out"), err = b.file(name + ".err");
        pid_t pid = test::spawn_vyn({"ready", "bob"}, out.string(), err.string());
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(eventually([&] { return test_support::read_file(err) == "READY:bob\n"; }, 20s))
            << test_support::read_file(err);
        return std::pair{pid, out};
    };
    // As a send renders it: the id the listener knows the message by.
    auto marked = [](const std::string& op) {
        return proto::render_msg_event("alice", {{"msg-id", "a1-" + op}}, "hello from alice " + op);
    };
    const std::string op = "op-shown-then-killed";
    const std::string body = "hello from alice " + op;
    const auto [first, first_out] = listen("first");
    const auto killed = b.daemon_pid();
    ASSERT_TRUE(killed);
    auto cut = exchange(a.home(), b.home(), op, 5s, marked(op));
    EXPECT_THAT(wan_outcome_text(cut), ::testing::Not(::testing::AnyOf("Delivered", "Spooled", "Duplicate")));
    ASSERT_TRUE(eventually([&] { return !sys::pid_alive(*killed); }, 20s));
    EXPECT_EQ(shown_count(first_out, body), 1u) << test_support::read_file(first_out);
    ::kill(first, SIGKILL);
    (void)test::wait_vyn(first);

    const auto brains = consumers_started(b.home());
    ASSERT_NO_FATAL_FAILURE(start_in(b));
    ASSERT_TRUE(eventually([&] { return consumers_started(b.home()) > brains; }, 120s))
        << test::logs_of(b.home());
    const auto [second, second_out] = listen("second");
    auto retried = exchange(a.home(), b.home(), op, 10s, marked(op));
    EXPECT_THAT(wan_outcome_text(retried), ::testing::AnyOf("Delivered", "Duplicate"));
    // A fresh message still comes through, so the listener was up to show one.
    auto next = exchange(a.home(), b.home(), "op-after", 10s, marked("op-after"));
    EXPECT_EQ(wan_outcome_text(next), "Delivered");
    EXPECT_TRUE(eventually([&] { return shown_count(second_out, "hello from alice op-after") == 1; }, 10s))
        << test_support::read_file(second_out);
    EXPECT_EQ(shown_count(second_out, body), 0u) << test_support::read_file(second_out);
    ::kill(second, SIGTERM);
    (void)test::wait_vyn(second);
    EXPECT_EQ(run_vyn({"node", "stop"}).exit_code, 0);
}

}  // namespace
}  // namespace vyn::wan_exchange_daemons_e2e_test
