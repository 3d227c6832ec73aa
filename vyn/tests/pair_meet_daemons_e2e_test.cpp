// Two daemons of the built binary on loopback, finding each other only through
// a shared directory of address records: A holds the subnet "lab" and a
// detached "old"; its meet responder comes up for "lab" alone, and B's broker
// answers "pair-meet" for "lab" with A's node id, which A logs as answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/net_records.hpp"
#include "vyn/wire/session_list_records.hpp"

namespace vyn::pair_meet_daemons_e2e_test {
namespace {

using test::run_vyn;
using test_support::eventually;
using namespace std::chrono_literals;

void start_daemon(const test::BinaryHome& h, std::string_view config) {
    std::ofstream(h.home() / "daemon.json") << config;
    auto started = run_vyn({"node", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
}

void stop_daemon(const test::BinaryHome& h) {
    auto pid = h.daemon_pid();
    auto stopped = run_vyn({"node", "stop"});
    EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n");
    if (pid) {
        EXPECT_TRUE(eventually([&] { return !sys::pid_alive(*pid); }));
    }
}

std::string log_of(const test::BinaryHome& h) {
    return test_support::read_file(h.home() / "logs" / "daemon.stderr.log");
}

TEST(PairMeetDaemons, AMemberOfLabIsMetThroughTheRendezvousAndTheDetachedSubnetIsNot) {
    test_support::TempDir records;
    test_support::ScopedEnv discovery("VYN_NET_DISCOVERY_DIR", records.path.c_str());
    test::BinaryHome a;
    // Written through the subnet store, as `vyn subnet create` does.
    ASSERT_TRUE(store::subnet_store_update([](store::SubnetStore& s) {
        return store::subnet_store_create(s, "lab", store::AccessMode::Open).has_value() &&
               store::subnet_store_create(s, "old", store::AccessMode::Open).has_value();
    }));
    ASSERT_NO_FATAL_FAILURE(start_daemon(a, R"({"relay": "disabled", "detached_subnets": ["old"]})"));
    const auto a_key = store::node_key_read_at(store::node_key_path_in(a.home()));
    ASSERT_TRUE(a_key);
    const auto a_hex = proto::public_key_hex(a_key->public_key());

    // The responder comes up within a step and a bit.
    const std::regex up_line(R"(PAIR_MEET_UP:lab step=\d+ id=[0-9a-f]{64} addr=)");
    ASSERT_TRUE(eventually([&] { return std::regex_search(log_of(a), up_line); }, 35s)) << log_of(a);
    EXPECT_THAT(log_of(a), ::testing::Not(::testing::HasSubstr("PAIR_MEET_UP:old")));

    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(start_daemon(b, R"({"relay": "disabled"})"));
        const auto broker_name = daemon::daemon_socket_name_in(b.home(), daemon::DaemonSocket::Broker);
        auto client = wire::broker_connect_with_reader(broker_name, 0, 5s, true);
        ASSERT_TRUE(client) << client.error().text();
        ASSERT_TRUE(eventually(
            [&] {
                auto got = wire::broker_net_status(*client);
                return got && got->enabled;
            },
            20s));

        std::vector<std::uint64_t> ids;
        for (int round = 0; round < 2; ++round) {
            auto met = wire::broker_pair_meet(*client, "lab", false);
            ASSERT_TRUE(met) << met.error().text();
            auto* member = std::get_if<wire::MetMember>(&*met);
            ASSERT_TRUE(member) << std::get<wire::PairJoinReply>(*met).detail << "\n" << log_of(a);
            EXPECT_EQ(member->member_hex, a_hex);
            ids.push_back(member->session_id);
        }
        EXPECT_NE(ids[0], ids[1]);
        auto sessions = wire::broker_sessions(*client);
        ASSERT_TRUE(sessions) << sessions.error().text();
        for (const auto& s : *sessions)
            EXPECT_TRUE(s.session_id != ids[0] && s.session_id != ids[1]);
        stop_daemon(b);
    }
    EXPECT_TRUE(eventually([&] { return log_of(a).find("PAIR_MEET_ANSWERED:lab step=") != std::string::npos; }, 10s))
        << log_of(a);
    EXPECT_THAT(log_of(a), ::testing::Not(::testing::HasSubstr("PAIR_MEET_UP:old")));
    stop_daemon(a);
}

}  // namespace
}  // namespace vyn::pair_meet_daemons_e2e_test
