// Two daemons of the built binary, each in a home and runtime directory of
// its own, start their peer network hosts on loopback (relays off, no LAN
// discovery, no time server): each broker reports its own host enabled, with
// its own node id, only loopback addresses, and a live reactor. Both in one
// subnet, a client of one dials the other through the real brokers and the
// two talk over a stream; a journaled dial is applied once, and its repeat
// after a restart is told its connection is gone.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/host/net_host.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::net_host_daemons_e2e_test {
namespace {

using test::run_vyn;
using test_support::eventually;
using namespace std::chrono_literals;

// Starts the daemon of the current environment's home with relays disabled.
// Named apart from the shared two-daemon helpers, which a unity batch may put beside it.
void host_start_daemon(const test::BinaryHome& h) {
    std::ofstream(h.home() / "daemon.json") << R"({"relay": "disabled"})";
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
}

// What the broker of `home` says about its network host.
struct Seen {
    std::string node_hex;
    std::set<std::string> addrs;
};

void check_broker(const std::filesystem::path& home, Seen& seen) {
    // The broker's socket name is found in the runtime directory beside the
    // home (test::BinaryHome), whichever home's environment holds now.
    test_support::ScopedEnv vyn_home("VYN_HOME", home.c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.parent_path() / "run").c_str());
    const auto broker_name = daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker);
    const auto key = store::node_key_read_at(store::node_key_path_in(home));
    ASSERT_TRUE(key);
    const auto own_hex = proto::public_key_hex(key->public_key());
    // The carrier with a reader thread, as the brain's pump uses it.
    auto client = wire::broker_connect_with_reader(broker_name, 0, 5s, true);
    ASSERT_TRUE(client) << client.error().text();

    // The host may still be binding when the broker first answers.
    std::optional<wire::NetStatusReply> status;
    ASSERT_TRUE(eventually(
        [&] {
            auto got = wire::broker_net_status(*client);
            if (got && got->enabled) status = *got;
            return status.has_value();
        },
        20s));
    EXPECT_EQ(status->node_id_hex, std::optional<std::string>(own_hex));
    EXPECT_EQ(status->conn_count, 0u);
    const auto addrs = net::host::addrs_of(status->addr);
    ASSERT_FALSE(addrs.empty()) << status->addr.dump();
    for (const auto& a : addrs) {
        EXPECT_FALSE(net::host::relay_of(a)) << a.dump();
        ASSERT_TRUE(a.contains("Ip")) << a.dump();
        const auto text = a.at("Ip").get<std::string>();
        EXPECT_TRUE(text.starts_with("127.0.0.1:") || text.starts_with("[::1]:")) << text;
        seen.addrs.insert(text);
    }
    seen.node_hex = own_hex;

    auto diag = wire::broker_net_reactor_diag(*client);
    ASSERT_TRUE(diag) << diag.error().text();
    EXPECT_EQ(diag->at("net_enabled"), true) << diag->dump();
    ASSERT_TRUE(diag->contains("net_canary_age_ms")) << diag->dump();
    EXPECT_LT(diag->at("net_canary_age_ms").get<std::uint64_t>(), 1000u) << diag->dump();
}

// Puts the home in subnet "lab" with a seed every home of the test shares.
void join_lab(const std::filesystem::path& home) {
    store::SubnetSeed seed{};
    seed.fill(0x5a);
    store::SubnetStore subnets;
    ASSERT_TRUE(store::subnet_store_add_joined(subnets, "lab", seed, 1, std::nullopt, std::nullopt));
    std::filesystem::create_directories(store::subnet_path_in(home).parent_path());
    ASSERT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(home)));
}

// A client of the broker of `home`, with its reader thread.
wire::BrokerClient client_of(const std::filesystem::path& home) {
    test_support::ScopedEnv vyn_home("VYN_HOME", home.c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.parent_path() / "run").c_str());
    auto client = wire::broker_connect_with_reader(
        daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker), 0, 5s, true);
    EXPECT_TRUE(client) << client.error().text();
    return std::move(*client);
}

wire::NetStatusReply enabled_status(wire::BrokerClient& client) {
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

// What a subscription delivers until the stream's end or the deadline.
struct Received {
    std::string bytes;
    bool eof = false;
};
Received read_stream(wire::BrokerClient& client, std::uint64_t stream_id) {
    Received got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!got.eof && std::chrono::steady_clock::now() < deadline) {
        auto msg = wire::brain_event_loop(client, deadline);
        if (!msg) break;
        if (auto* data = std::get_if<wire::StreamDataMsg>(&*msg); data && data->stream_id == stream_id)
            got.bytes += data->bytes;
        if (auto* end = std::get_if<wire::NetStreamEof>(&*msg); end && end->stream_id == stream_id) got.eof = true;
        if (auto* error = std::get_if<wire::ErrorEvent>(&*msg)) ADD_FAILURE() << error->message;
    }
    return got;
}

// How many threads of the process `pid` carry each name.
std::map<std::string, int> thread_census(sys::Pid pid) {
    std::map<std::string, int> names;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        auto comm = test_support::read_file(task.path() / "comm");
        if (!comm.empty()) ++names[comm.substr(0, comm.size() - 1)];
    }
    return names;
}

void host_stop_daemon(const test::BinaryHome& h) {
    auto pid = h.daemon_pid();
    auto stopped = run_vyn({"node", "stop"});
    EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n");
    if (pid) {
        EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*pid); }));
    }
    EXPECT_THAT(test_support::read_file(h.home() / "logs" / "daemon.stderr.log"),
                ::testing::Not(::testing::HasSubstr("NET_BIND_FAIL")));
}

TEST(NetHostDaemons, TwoDaemonsOnLoopbackEachServeTheirOwnHost) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(host_start_daemon(a));
    Seen seen_a, seen_b;
    {
        // The second home's environment holds while it lives; the first
        // daemon keeps the environment it started with.
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(host_start_daemon(b));
        ASSERT_NE(a.daemon_pid(), b.daemon_pid());
        check_broker(a.home(), seen_a);
        check_broker(b.home(), seen_b);
        host_stop_daemon(b);
    }
    host_stop_daemon(a);
    EXPECT_NE(seen_a.node_hex, seen_b.node_hex);
    for (const auto& addr : seen_a.addrs)
        EXPECT_EQ(seen_b.addrs.count(addr), 0u) << addr;  // each on ports of its own
}

TEST(NetHostDaemons, AClientOfOneDialsTheOtherAndTheyTalkOverAStream) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(host_start_daemon(a));
    const wire::OpStamp stamp{41, wire::Minter::Cli};
    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(host_start_daemon(b));
        auto a_cmd = client_of(a.home());
        auto a_sub = client_of(a.home());
        auto b_cmd = client_of(b.home());
        auto b_sub = client_of(b.home());
        const auto a_status = enabled_status(a_cmd);
        const auto b_status = enabled_status(b_cmd);
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);

        auto dialed = wire::broker_net_dial(a_cmd, b_status.addr);
        ASSERT_TRUE(dialed) << dialed.error().text();
        EXPECT_EQ(dialed->remote_id_hex, *b_status.node_id_hex);
        EXPECT_TRUE(dialed->applied_now);
        auto opened = wire::broker_net_stream_open(a_cmd, dialed->conn_id);
        ASSERT_TRUE(opened) << opened.error().text();
        ASSERT_TRUE(wire::broker_net_stream_subscribe(a_sub, opened->stream_id, 0));
        ASSERT_TRUE(wire::broker_net_stream_send(a_cmd, opened->stream_id, "hello\n", std::nullopt, true));

        // B lists the stream as one a peer opened, and knows its first line.
        std::optional<wire::NetStreamInfo> seen;
        ASSERT_TRUE(eventually(
            [&] {
                auto streams = wire::broker_net_streams(b_cmd);
                if (streams && !streams->empty()) seen = streams->front();
                return seen.has_value();
            },
            20s));
        EXPECT_FALSE(seen->initiated_locally);
        EXPECT_EQ(seen->remote_id_hex, *a_status.node_id_hex);
        std::optional<std::string> opener;
        ASSERT_TRUE(eventually(
            [&] {
                auto got = wire::broker_net_stream_opener(b_cmd, seen->stream_id);
                if (got && *got) opener = **got;
                return opener.has_value();
            },
            20s));
        EXPECT_EQ(*opener, "hello");
        ASSERT_TRUE(wire::broker_net_stream_subscribe(b_sub, seen->stream_id, 0));
        const auto at_b = read_stream(b_sub, seen->stream_id);
        EXPECT_EQ(at_b.bytes, "hello\n");
        EXPECT_TRUE(at_b.eof);

        // B's answer reaches A's subscription.
        ASSERT_TRUE(wire::broker_net_stream_send(b_cmd, seen->stream_id, "world\n", std::nullopt, true));
        const auto at_a = read_stream(a_sub, opened->stream_id);
        EXPECT_EQ(at_a.bytes, "world\n");
        EXPECT_TRUE(at_a.eof);

        // With a dial, a stream and its subscription behind it, the host still
        // runs on its two runtimes of two threads each, and the subscription
        // has its writer.
        const auto census = thread_census(*a.daemon_pid());
        EXPECT_EQ(census.count("vyn-broker-net") ? census.at("vyn-broker-net") : 0, 2);
        EXPECT_EQ(census.count("vyn-meet") ? census.at("vyn-meet") : 0, 2);
        EXPECT_TRUE(census.contains(fmt::format("sub-writer-s{}", opened->stream_id).substr(0, 15)));

        // A journaled dial runs once: its repeat answers the same connection.
        auto first = wire::broker_net_dial(a_cmd, b_status.addr, stamp);
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_TRUE(first->applied_now);
        const auto conns = wire::broker_net_status(a_cmd)->conn_count;
        auto again = wire::broker_net_dial(a_cmd, b_status.addr, stamp);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_FALSE(again->applied_now);
        EXPECT_EQ(again->conn_id, first->conn_id);
        EXPECT_EQ(wire::broker_net_status(a_cmd)->conn_count, conns);
        host_stop_daemon(b);
    }
    // After a restart the journal still holds the dial, but not its connection.
    host_stop_daemon(a);
    ASSERT_NO_FATAL_FAILURE(host_start_daemon(a));
    {
        auto a_cmd = client_of(a.home());
        // The address need not be reachable: the repeat never dials.
        const auto a_status = enabled_status(a_cmd);
        ASSERT_TRUE(a_status.node_id_hex);
        const nlohmann::ordered_json any_peer = {{"id", *a_status.node_id_hex}};
        auto replay = wire::broker_net_dial(a_cmd, any_peer, stamp);
        ASSERT_FALSE(replay);
        EXPECT_EQ(replay.error().text(),
                  "net-dial op already applied but its connection is no longer held (broker restarted); retry "
                  "with a fresh op_id");
    }
    host_stop_daemon(a);
}

}  // namespace
}  // namespace vyn::net_host_daemons_e2e_test
