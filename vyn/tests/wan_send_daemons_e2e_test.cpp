// `vyn send` across two daemons of the built binary on loopback, both in
// subnet "lab" with rosters that list them both: B's pump advertises the
// ready agent bob to A, A's send finds bob's node in its registry copy, dials
// it at the address it remembers for B and hands the message over; B's
// receiver delivers it to the listening agent, and spools it once the agent
// is gone.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "two_daemons.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::wan_send_daemons_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using ::testing::HasSubstr;

// Short periods, so registry passes come within the test's patience.
const std::string quick_pump = R"({"relay": "disabled", "registry_pump_period_ms": 500, "notif_pump_period_ms": 500})";

bool registry_lists(const std::filesystem::path& home, const std::string& endpoint, const std::string& node) {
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

// `echo <text> | vyn send bob --from alice` on A; both streams together.
std::string send_from(const test::BinaryHome& a, const std::string& text, int& exit_code) {
    test_support::ScopedEnv home("VYN_HOME", a.home().c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
    auto run = test::run_vyn_with(text + "\n", {"send", "bob", "--from", "alice"});
    exit_code = run.exit_code;
    return run.out + run.err;
}

TEST(WanSendDaemons, ASendReachesAReadyAgentOnAnotherNodeAndItsSpoolOnceItIsGone) {
    test::BinaryHome a;
    a.keep_access_policy();
    ASSERT_NO_FATAL_FAILURE(test::join_lab(a.home()));
    ASSERT_NO_FATAL_FAILURE(test::start_daemon(a, quick_pump));
    {
        test::BinaryHome b;  // its environment holds from here on
        b.keep_access_policy();
        ASSERT_NO_FATAL_FAILURE(test::join_lab(b.home()));
        ASSERT_NO_FATAL_FAILURE(test::start_daemon(b, quick_pump));
        auto a_cmd = test::client_of(a.home());
        auto b_cmd = test::client_of(b.home());
        const auto a_status = test::enabled_status(a_cmd);
        const auto b_status = test::enabled_status(b_cmd);
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        const std::string b_node = *b_status.node_id_hex;
        for (const auto* home : {&a.home(), &b.home()}) {
            const auto heartbeat = store::identity_dir_in(*home) / "pump-heartbeat.json";
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(heartbeat); }, 60s));
        }
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));
        // A remembers where B is, as a connection of its pump would.
        ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(a.home()), b_node,
                                               nlohmann::ordered_json(b_status.addr)));

        const auto out = b.file("bob.out"), err = b.file("bob.err");
        pid_t bob = test::spawn_vyn({"ready", "bob"}, out.string(), err.string());
        ASSERT_GT(bob, 0);
        EXPECT_TRUE(eventually([&] { return test_support::read_file(err) == "READY:bob\n"; }, 20s))
            << test_support::read_file(err);
        ASSERT_TRUE(eventually([&] { return registry_lists(a.home(), "bob", b_node); }, 90s))
            << test::logs_of(a.home()) << test::logs_of(b.home());

        int code = -1;
        const std::string live = send_from(a, "hi", code);
        EXPECT_EQ(code, 0) << live;
        EXPECT_EQ(live, "SENT(WAN):bob@" + b_node + "\n");
        EXPECT_TRUE(eventually(
            [&] {
                const auto got = test_support::read_file(out);
                return got.find("<EVENT type=\"msg\" from=\"alice\" msg-id=\"") != std::string::npos &&
                       got.find("\">hi</EVENT>\n") != std::string::npos;
            },
            20s))
            << test_support::read_file(out);

        ::kill(bob, SIGTERM);
        (void)test::wait_vyn(bob);
        const std::string spooled = send_from(a, "again", code);
        EXPECT_EQ(code, 0) << spooled;
        EXPECT_EQ(spooled, "SENT(WAN):bob@" + b_node + " (spooled)\n");
        {
            // Both sends took their numbers from A's daemon, in turn.
            test_support::ScopedEnv a_runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
            auto next = daemon::daemon_probe_cli_op_in(a.home());
            EXPECT_TRUE(next && next->cli_op == std::optional<std::uint64_t>(3))
                << (next ? fmt::format("dealt {}", next->cli_op.value_or(0)) : "A's daemon did not answer");
        }

        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::wan_send_daemons_e2e_test
