// Helpers of the tests that run two daemons of the built binary on loopback:
// start and stop one, put its home in subnet "lab", reach its broker and wait
// for its network, make two of them meet, and read what their processes logged.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::test {

// `daemon.json` holds `config` (relays off at least) before the daemon starts
// in the home the environment names.
inline void start_daemon(const BinaryHome& h, const std::string& config = R"({"relay": "disabled"})") {
    std::ofstream(h.home() / "daemon.json") << config;
    auto started = test::start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
}

// `force`: the daemon still hosts sessions, which a plain stop refuses to end.
inline void stop_daemon(const BinaryHome& h, bool force = false) {
    using namespace std::chrono_literals;
    auto pid = h.daemon_pid();
    if (force)
        (void)run_vyn({"node", "stop", "--force"});
    else
        (void)run_vyn({"node", "stop"});
    if (pid) {
        EXPECT_TRUE(test_support::eventually([&] { return !sys::pid_alive(*pid); }, 20s));
    }
}

// Both homes given the same seed for "lab" are members of one subnet.
inline void join_lab(const std::filesystem::path& home) {
    store::SubnetSeed seed{};
    seed.fill(0x5a);
    store::SubnetStore subnets;
    ASSERT_TRUE(store::subnet_store_add_joined(subnets, "lab", seed, 1, std::nullopt, std::nullopt));
    std::filesystem::create_directories(store::subnet_path_in(home).parent_path());
    ASSERT_TRUE(store::subnet_store_write(subnets, store::subnet_path_in(home)));
}

// Both nodes, as their brokers report them, are members of "lab" in the roster of `home`.
inline void write_roster(const std::filesystem::path& home, const wire::NetStatusReply& a,
                         const wire::NetStatusReply& b) {
    ASSERT_TRUE(store::roster_store_update_at(store::roster_path_in(home), [&](store::RosterStore& roster) {
        for (const auto* node : {&a, &b})
            store::roster_upsert(roster, "lab", *node->node_id_hex, "box", "mid", nlohmann::ordered_json(node->addr),
                                 "1", 1);
        return true;
    }));
}

inline wire::BrokerClient client_of(const std::filesystem::path& home) {
    using namespace std::chrono_literals;
    test_support::ScopedEnv vyn_home("VYN_HOME", home.c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (home.parent_path() / "run").c_str());
    auto client = wire::broker_connect_with_reader(
        daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker), 0, 30s, true);
    // No client to hand back: end the test here rather than use an empty one.
    if (!client) throw std::runtime_error("broker connect to " + home.string() + ": " + client.error().text());
    return std::move(*client);
}

inline wire::NetStatusReply enabled_status(wire::BrokerClient& client) {
    using namespace std::chrono_literals;
    std::optional<wire::NetStatusReply> status;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            auto got = wire::broker_net_status(client);
            if (got && got->enabled) status = *got;
            return status.has_value();
        },
        30s));
    return status.value_or(wire::NetStatusReply{});
}

// Whether the copy of subnet "lab"'s registry in `home` lists `endpoint` on `node`.
inline bool registry_lists(const std::filesystem::path& home, const std::string& endpoint, const std::string& node) {
    std::error_code ec;
    const auto file = store::registry_dir_path_in(home) / "lab.json";
    if (!std::filesystem::exists(file, ec)) return false;
    auto registry = net::registry::subnet_registry_from_text(test_support::read_file(file));
    if (!registry) return false;
    auto it = registry->by_id.find(endpoint);
    if (it == registry->by_id.end()) return false;
    for (const auto& instance : it->second)
        if (instance.node == node) return true;
    return false;
}

// Every line the daemon and its brains wrote to standard error.
inline std::string logs_of(const std::filesystem::path& home) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home / "logs", ec))
        all += test_support::read_file(entry.path());
    return all;
}

// The brain starts its dispatcher and peer pump only once it sees the
// network up, some time after the broker reports it; a peer's first request
// before then waits on nothing that serves it. On a loaded machine that gap
// can outlast a request's deadline.
inline bool net_consumers_up(const std::filesystem::path& home) {
    using namespace std::chrono_literals;
    return test_support::eventually(
        [&] { return logs_of(home).find("BRAIN_NET_CONSUMERS_UP") != std::string::npos; }, 120s);
}

// Both daemons up on their network, each node in both rosters and each
// reachable from the other at the address its broker reports.
inline void meet_in_lab(const BinaryHome& a, const BinaryHome& b, std::string& a_node, std::string& b_node) {
    auto a_cmd = client_of(a.home());
    auto b_cmd = client_of(b.home());
    const auto a_status = enabled_status(a_cmd);
    const auto b_status = enabled_status(b_cmd);
    ASSERT_TRUE(net_consumers_up(a.home())) << logs_of(a.home());
    ASSERT_TRUE(net_consumers_up(b.home())) << logs_of(b.home());
    ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
    a_node = *a_status.node_id_hex;
    b_node = *b_status.node_id_hex;
    ASSERT_NO_FATAL_FAILURE(write_roster(a.home(), a_status, b_status));
    ASSERT_NO_FATAL_FAILURE(write_roster(b.home(), a_status, b_status));
    ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(a.home()), b_node,
                                           nlohmann::ordered_json(b_status.addr)));
    ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(b.home()), a_node,
                                           nlohmann::ordered_json(a_status.addr)));
}

}  // namespace vyn::test
