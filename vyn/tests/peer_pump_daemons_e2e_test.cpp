// The peer pump behind two real daemons of the built binary on loopback, in
// one subnet whose rosters list both: each pump dials the other from its
// roster and they hold a connection; after one daemon restarts on other
// ports, its pump re-authors its own roster rows and they connect again; a
// revocation reaches a member over the connection they hold.
#include <gtest/gtest.h>

#include <algorithm>

#include "two_daemons.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/pumphealth/pump_health.hpp"
#include "vyn/store/net_port.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::peer_pump_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Short periods, so passes come within the test's patience.
const std::string quick_pump = R"({"relay": "disabled", "registry_pump_period_ms": 500, "notif_pump_period_ms": 500})";

bool connected(const std::filesystem::path& home) {
    auto client = test::client_of(home);
    auto status = wire::broker_net_status(client);
    return status && status->conn_count >= 1;
}

TEST(PeerPumpDaemons, PumpsConnectFromTheirRostersAndReAuthorAMovedAddress) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
        auto a_cmd = test::client_of(a.home());
        auto b_cmd = test::client_of(b.home());
        const auto a_status = test::enabled_status(a_cmd);
        const auto b_status = test::enabled_status(b_cmd);
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        // Rosters written once both pumps run, after their start-up repairs.
        for (const auto* home : {&a.home(), &b.home()}) {
            const auto heartbeat = store::identity_dir_in(*home) / "pump-heartbeat.json";
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(heartbeat); }, 60s));
        }
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));

        // Whichever pump dials first finds its peer only in the roster; the
        // connection's roster exchange then fills the other's address cache.
        const std::string a_dials = "PUMP_DIAL_SUBMIT:" + *b_status.node_id_hex + ":leg=roster addr=";
        const std::string b_dials = "PUMP_DIAL_SUBMIT:" + *a_status.node_id_hex + ":leg=roster addr=";
        EXPECT_TRUE(eventually(
            [&] {
                return test::logs_of(a.home()).find(a_dials) != std::string::npos ||
                       test::logs_of(b.home()).find(b_dials) != std::string::npos;
            },
            60s))
            << test::logs_of(a.home()) << test::logs_of(b.home());
        EXPECT_TRUE(eventually([&] { return connected(a.home()) && connected(b.home()); }, 60s));

        // A comes back on other ports: its pump re-authors its rows and asks
        // for an advertisement. Its last port is forgotten first, else it
        // takes that one again and B, dialling it there, has the exchange
        // re-author A's rows before A's pump looks.
        const std::string rebind = "SELF_ADDR_REBIND:" + *a_status.node_id_hex +
                                   ": live endpoint address differs from our advertised roster row — re-authored at "
                                   "lease ";
        auto rebinds = [&] {
            const std::string logs = test::logs_of(a.home());
            std::size_t n = 0;
            for (auto at = logs.find(rebind); at != std::string::npos; at = logs.find(rebind, at + 1)) ++n;
            return n;
        };
        const std::size_t rebinds_before = rebinds();
        {
            test_support::ScopedEnv home("VYN_HOME", a.home().c_str());
            test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
            test::stop_daemon(a);
            std::filesystem::remove(store::net_port_path_in(a.home()));
            ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
        }
        auto a_again = test::client_of(a.home());
        const auto moved = test::enabled_status(a_again);
        const auto moved_addr = proto::endpoint_addr_from_json(moved.addr);
        ASSERT_TRUE(moved_addr) << moved.addr.dump();
        const auto old_addr = proto::endpoint_addr_from_json(a_status.addr);
        ASSERT_TRUE(old_addr) << a_status.addr.dump();
        for (const auto& addr : moved_addr->addrs)
            EXPECT_EQ(std::ranges::count(old_addr->addrs, addr), 0) << moved.addr.dump() << a_status.addr.dump();
        EXPECT_TRUE(eventually([&] { return rebinds() > rebinds_before; }, 60s)) << test::logs_of(a.home());
        // The same address whatever the order of its keys and lists, which
        // differs as the pump or an exchange wrote the row.
        auto own_row_moved = [&] {
            const auto roster = store::roster_store_load_at(store::roster_path_in(a.home()));
            const auto* own = store::roster_find(roster, "lab", *a_status.node_id_hex);
            if (!own || !own->address) return false;
            const auto addr = proto::endpoint_addr_from_json(*own->address);
            return addr && proto::endpoint_addr_equal(*addr, *moved_addr);
        };
        EXPECT_TRUE(eventually(own_row_moved, 30s)) << moved.addr.dump() << "\n"
                                                    << test_support::read_file(store::roster_path_in(a.home()));
        EXPECT_TRUE(eventually([&] { return connected(a.home()) && connected(b.home()); }, 60s));
        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

// A revocation written on one node reaches a member it already holds a
// connection with, within a few pump periods: the registry pass it asks for
// makes a new connection to each member, whose roster exchange carries the
// tombstone. Joining the connection held would carry nothing.
TEST(PeerPumpDaemons, ARevocationReachesAMemberOverTheConnectionHeld) {
    test::BinaryHome a;
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    {
        test::BinaryHome b;
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
        auto a_cmd = test::client_of(a.home());
        auto b_cmd = test::client_of(b.home());
        const auto a_status = test::enabled_status(a_cmd);
        const auto b_status = test::enabled_status(b_cmd);
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        for (const auto* home : {&a.home(), &b.home()}) {
            const auto heartbeat = store::identity_dir_in(*home) / "pump-heartbeat.json";
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(heartbeat); }, 60s));
        }
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));
        ASSERT_TRUE(eventually([&] { return connected(a.home()) && connected(b.home()); }, 60s));
        // Each pump has had a pass on that connection (it took the roster's
        // tombstones then as known), and neither dials it again of its own accord.
        for (const auto& [home, peer] : {std::pair{&a.home(), *b_status.node_id_hex},
                                         std::pair{&b.home(), *a_status.node_id_hex}}) {
            const auto health = store::pump_health_path(store::identity_dir_in(*home) / "pump-heartbeat.json");
            EXPECT_TRUE(eventually([&] { return store::pump_health_read(health).connected.contains(peer); }, 60s))
                << test_support::read_file(health);
        }

        // Written as a revocation at the command line writes it.
        const std::string revoked = proto::public_key_hex(proto::signing_key_generate().public_key());
        ASSERT_TRUE(store::roster_store_update_at(store::roster_path_in(a.home()), [&](store::RosterStore& roster) {
            store::roster_add_tombstone(roster, "lab", revoked, "1");
            return true;
        }));
        ASSERT_TRUE(store::write_atomic(store::advertise_now_path_in(a.home()), ""));
        auto b_holds_it = [&] {
            return store::roster_is_tombstoned(store::roster_store_load_at(store::roster_path_in(b.home())), "lab",
                                               revoked);
        };
        EXPECT_TRUE(eventually(b_holds_it, 20s)) << test_support::read_file(store::roster_path_in(b.home()))
                                                 << test::logs_of(a.home());
        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::peer_pump_e2e_test
