// Two daemons of the built binary, each in a home and runtime directory of
// its own, start their peer network hosts on loopback (relays off, no LAN
// discovery, no time server): each broker reports its own host enabled, with
// its own node id, only loopback addresses, and a live reactor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/host/net_host.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/node_key.hpp"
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
void start_daemon(const test::BinaryHome& h) {
    std::ofstream(h.home() / "daemon.json") << R"({"relay": "disabled"})";
    auto started = run_vyn({"node", "start"});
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

void stop_daemon(const test::BinaryHome& h) {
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
    ASSERT_NO_FATAL_FAILURE(start_daemon(a));
    Seen seen_a, seen_b;
    {
        // The second home's environment holds while it lives; the first
        // daemon keeps the environment it started with.
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(start_daemon(b));
        ASSERT_NE(a.daemon_pid(), b.daemon_pid());
        check_broker(a.home(), seen_a);
        check_broker(b.home(), seen_b);
        stop_daemon(b);
    }
    stop_daemon(a);
    EXPECT_NE(seen_a.node_hex, seen_b.node_hex);
    for (const auto& addr : seen_a.addrs)
        EXPECT_EQ(seen_b.addrs.count(addr), 0u) << addr;  // each on ports of its own
}

}  // namespace
}  // namespace vyn::net_host_daemons_e2e_test
