/*
 * Drives the closing of due subnet seed rotations with a clock value picked by each test, and
 * checks what it prints and what it leaves on disk. A test writes subnets, schedules rotations in
 * the pending file, then calls close, which runs one pass over both files and hands back the
 * captured stderr. The results are read from the same files again, so the checks cover what was
 * stored and not only what was said.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "notif_fixture.hpp"
#include "vyn/msg/notif/rotation_closeout.hpp"
#include "vyn/store/subnet/rotation_pending.hpp"

namespace vyn::msg {
namespace {

using msg_test::notif_origin;
using msg_test::NotifHome;

class RotationClose : public ::testing::Test, public NotifHome {
  protected:
    std::filesystem::path subnet_json = store::subnet_path_in(tmp.path);
    std::filesystem::path pending_json = store::rotation_pending_path_in(tmp.path);
    std::mutex epoch_lock;
    int locked_takes = 0;
    // The code under test reaches the epoch counter through this callback, so each use holds
    // epoch_lock and is counted in locked_takes.
    RotationCloseState state{notif_origin, [this](const std::function<void(store::EpochCounter&)>& op) {
                                 std::lock_guard guard(epoch_lock);
                                 ++locked_takes;
                                 op(epoch);
                             }};

    void schedule(const std::string& subnet, std::uint64_t deadline, bool with_admin = false) {
        ASSERT_TRUE(store::rotation_pending_update_at(pending_json, [&](store::RotationPending& p) {
            std::vector<std::string> revokees{"evicted"};
            store::rotation_schedule(p, subnet, revokees, deadline);
            if (with_admin) store::rotation_set_pending_admin(p, subnet, store::new_subnet_seed());
            return true;
        }));
    }

    // The time is an argument, so deadlines can be small numbers such as 10 or 100 and nothing
    // here waits for a clock.
    std::string close(std::uint64_t now) {
        ::testing::internal::CaptureStderr();
        seed_rotation_close_due(subnet_json, pending_json, store::notifs_db_path_in(tmp.path), state, now);
        return ::testing::internal::GetCapturedStderr();
    }

    // The name must be in the store, as the find result is dereferenced unchecked; callers keep
    // the store in a local while they use the record.
    const store::SubnetRecord& record(const store::SubnetStore& s, const char* name) {
        return *store::subnet_store_find(s, name);
    }
};

TEST_F(RotationClose, AFailedRotationDoesNotStopTheNext) {
    subnets({{"beta", false}});  // "alpha" is pending but not a subnet here
    schedule("alpha", 100);
    schedule("beta", 100);  // due exactly now
    // One past the closing time of 100, so this entry must stay pending.
    schedule("gamma", 101);
    const auto before = store::subnet_store_read(subnet_json);
    const auto lines = close(100);
    // Only the start is compared: beta has no admin seed parked, so the warning spelled out in the
    // next test follows.
    EXPECT_TRUE(lines.starts_with("SEED_ROTATE_SKIP:alpha: subnet not found: alpha\n"
                                  "SEED_ROTATED:beta:epoch=2 (revoke window closed)\n"))
        << lines;
    const auto after = store::subnet_store_read(subnet_json);
    EXPECT_EQ(record(after, "beta").prev_seed_hex, record(before, "beta").seed_hex);
    const auto pending = store::rotation_pending_read(pending_json);
    // The failed alpha entry is dropped along with the finished beta, so a later pass does not try
    // it again.
    EXPECT_EQ(pending.subnets.size(), 1u);
    EXPECT_TRUE(pending.subnets.contains("gamma"));
}

TEST_F(RotationClose, AdminKeyRotatesWithTheSeedOrRaisesTheWarning) {
    subnets({{"keyed", false}, {"unkeyed", false}});
    schedule("keyed", 10, true);
    schedule("unkeyed", 10, false);
    // Read before the close, because closing a rotation removes its pending entry and the parked
    // seed with it.
    const auto parked = store::rotation_pending_admin_seed(store::rotation_pending_read(pending_json), "keyed");
    const auto lines = close(10);
    EXPECT_EQ(lines,
              "SEED_ROTATED:keyed:epoch=2 (revoke window closed)\n"
              "SEED_ROTATED:unkeyed:epoch=2 (revoke window closed)\n"
              "ADMIN_ROTATION_INCOMPLETE:unkeyed: old admin key kept; re-run `vyn subnet revoke "
              "--force-rotate-seed`\n");
    const auto after = store::subnet_store_read(subnet_json);
    EXPECT_EQ(store::subnet_record_admin_seed(record(after, "keyed")), parked);
    const auto notices = active("unkeyed");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, "admin-rotation-incomplete");
    EXPECT_EQ(notices[0].from_id, "system");
    EXPECT_EQ(notices[0].scope, store::NotifScope::Node);
    EXPECT_EQ(notices[0].body, admin_rotation_incomplete_body("unkeyed"));
    // Two rotations closed but one notice was raised, and the epoch counter was taken once.
    EXPECT_EQ(locked_takes, 1);
    EXPECT_TRUE(active("keyed").empty());
}

TEST_F(RotationClose, UnreadableSubnetStoreKeepsEveryPendingEntry) {
    subnets({{"beta", false}});
    schedule("beta", 10);
    // Cut-off JSON, written after the scheduling, so the pending file is still good and only the
    // subnet store fails to parse.
    std::ofstream(subnet_json, std::ios::trunc) << "{\"subnets\": [";
    const auto lines = close(10);
    EXPECT_TRUE(lines.starts_with("SEED_ROTATE_FAIL: ")) << lines;
    EXPECT_EQ(lines.find("SEED_ROTATED"), std::string::npos);
    EXPECT_TRUE(store::rotation_pending_read(pending_json).subnets.contains("beta"));
    // The store is still broken, but 9 is before the deadline of 10, so even the failure line
    // stays away.
    EXPECT_EQ(close(9), "");  // nothing due: nothing said or written
}

}  // namespace
}  // namespace vyn::msg
