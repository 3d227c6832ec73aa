#include "vyn/daemon/lifecycle/notif_wiring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::daemon::lifecycle {
namespace {

// A wake shows the endpoint what waited for it while nobody could see it.
TEST(RestNotifWiring, TheWakeSurfacesPendingNotifications) {
    test_support::TempDir home;
    test_support::ScopedEnv env{"VYN_HOME", home.path.c_str()};
    ASSERT_TRUE(store::subnet_store_update([](store::SubnetStore& s) {
        return store::subnet_store_create(s, "lab", store::AccessMode::Open).has_value();
    }));
    const auto dir = store::endpoint_root_dir_in(home.path) / "bob";
    std::filesystem::create_directories(dir);
    auto record = store::info_json_new("bob", "1", static_cast<std::uint32_t>(::getpid()), "s", "ready_agent");
    record.status = "online";
    ASSERT_TRUE(store::info_write_locked(dir, record));
    auto db = store::notifs_open_default();
    auto epoch = store::epoch_open();
    ASSERT_TRUE(db && epoch);
    auto row = store::notif_insert(*db, std::string(64, 'a'), *epoch, "lab", "agent", "x", "while you slept",
                                   store::NotifScope::Subnet, std::nullopt, std::nullopt);
    ASSERT_TRUE(row);

    const auto hooks = rest_hooks_with_notifications({});
    ASSERT_TRUE(hooks.surface_notifications);
    hooks.surface_notifications("bob", rest_resurface_interval_ms);
    EXPECT_EQ(store::notif_get(*db, row->notif_id)->value().seen, std::vector<std::string>{"bob"});
    EXPECT_TRUE(std::filesystem::exists(dir / "spool.db"));
}

}  // namespace
}  // namespace vyn::daemon::lifecycle
