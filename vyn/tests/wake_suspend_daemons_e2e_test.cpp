// A suspend typed on node A for an endpoint that only node B hosts: A's local
// transition answers that it is not hosted here, A's registry copy names B,
// and the request crosses to B's REST edge, which suspends B's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "two_daemons.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::wake_suspend_daemons_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Short periods, so registry passes come within the test's patience.
const std::string quick_pump = R"({"relay": "disabled", "registry_pump_period_ms": 500, "notif_pump_period_ms": 500})";

bool registry_lists(const std::filesystem::path& home, const std::string& endpoint, const std::string& node) {
    const auto file = store::registry_dir_path_in(home) / "lab.json";
    auto registry = net::registry::subnet_registry_from_text(test_support::read_file(file));
    if (!registry) return false;
    auto it = registry->by_id.find(endpoint);
    if (it == registry->by_id.end()) return false;
    return std::ranges::any_of(it->second, [&](const auto& instance) { return instance.node == node; });
}

test::Run run_in(const test::BinaryHome& h, const std::vector<std::string>& args) {
    test_support::ScopedEnv home("VYN_HOME", h.home().c_str());
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (h.home().parent_path() / "run").c_str());
    return test::run_vyn(args);
}

TEST(WakeSuspendDaemons, ASuspendOfAnEndpointOnlyAnotherNodeHostsIsRoutedThere) {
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
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));
        ASSERT_TRUE(store::peer_addr_record_at(store::peer_addrs_path_in(a.home()), b_node,
                                               nlohmann::ordered_json(b_status.addr)));

        const auto ep9 = store::endpoint_root_dir_in(b.home()) / "ep9";
        std::filesystem::create_directories(ep9);
        auto hosted = store::info_json_new("ep9", "2026-01-01T00:00:00Z", 1, "s-ep9", "live_agent");
        hosted.status = "online";
        ASSERT_TRUE(store::info_write_locked(ep9, hosted));
        ASSERT_TRUE(eventually([&] { return registry_lists(a.home(), "ep9", b_node); }, 120s))
            << test::logs_of(a.home()) << test::logs_of(b.home());

        auto suspend = run_in(a, {"endpoint", "suspend", "ep9"});
        EXPECT_EQ(suspend.exit_code, 0) << test::logs_of(b.home());
        EXPECT_EQ(suspend.err, "SUSPENDED:ep9@" + b_node + " (Active->Suspended) at " + b_node + "\n");
        auto record = store::info_read(ep9);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->rest_state, "suspended");

        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::wake_suspend_daemons_e2e_test
