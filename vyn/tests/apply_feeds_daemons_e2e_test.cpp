// The registry and notification steps of the peer pump and the apply feeds
// that take them in, behind two real daemons of the built binary on loopback
// in one subnet: an endpoint made ready on A shows up in B's registry with A's
// node id, and a subnet notification stored on A reaches B's notifs.db.
#include <gtest/gtest.h>

#include "two_daemons.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::apply_feeds_e2e_test {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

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

bool holds_notif(const std::filesystem::path& home, const std::string& notif_id) {
    auto db = store::notifs_open(store::notifs_db_path_in(home));
    if (!db) return false;
    auto row = store::notif_get(*db, notif_id);
    return row && row->has_value();
}

TEST(ApplyFeedsDaemons, RegistryAndNotificationStepsReachThePeersFeeds) {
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
        ASSERT_TRUE(test::net_consumers_up(a.home())) << test::logs_of(a.home());
        ASSERT_TRUE(test::net_consumers_up(b.home())) << test::logs_of(b.home());
        ASSERT_TRUE(a_status.node_id_hex && b_status.node_id_hex);
        const std::string a_node = *a_status.node_id_hex;
        ASSERT_NO_FATAL_FAILURE(test::write_roster(a.home(), a_status, b_status));
        ASSERT_NO_FATAL_FAILURE(test::write_roster(b.home(), a_status, b_status));

        std::string notif_id;
        {
            test_support::ScopedEnv home("VYN_HOME", a.home().c_str());
            test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (a.home().parent_path() / "run").c_str());
            auto ready = test::run_vyn({"ready", "bob", "--once"});
            ASSERT_EQ(ready.exit_code, 0) << ready.err;
            auto db = store::notifs_open(store::notifs_db_path_in(a.home()));
            ASSERT_TRUE(db);
            // A counter of the test's own: the row only needs an id of A's.
            auto epoch = store::epoch_open_at(a.home() / "test-epoch");
            auto row = store::notif_insert(*db, a_node, epoch, "lab", "note", "bob", "from A",
                                           store::NotifScope::Subnet, std::nullopt, std::nullopt);
            ASSERT_TRUE(row);
            notif_id = row->notif_id;
        }

        EXPECT_TRUE(eventually([&] { return registry_lists(b.home(), "bob", a_node); }, 90s))
            << test::logs_of(b.home());
        EXPECT_TRUE(eventually([&] { return holds_notif(b.home(), notif_id); }, 90s)) << test::logs_of(b.home());
        test::stop_daemon(b);
    }
    test::stop_daemon(a);
}

}  // namespace
}  // namespace vyn::apply_feeds_e2e_test
