/*
 * Checks that the supervisor's release store and the relcache functions work on the same records.
 * Records written through relcache are read through the store, and changes made through the store
 * are read back through relcache. One cache goes from no record to pending, rolled back and
 * applied, so each step depends on the one before it.
 */
#include "vyn/daemon/brainproc/release_cache_store.hpp"

#include <gtest/gtest.h>

#include "vyn/testing/scratch_dir.hpp"
#include "vyn/update/relcache/relcache.hpp"

namespace vyn::daemon::release_cache_store_test {

namespace fs = std::filesystem;

TEST(ReleaseCacheStore, TheSupervisorReadsAndMovesTheRecordOfTheHomesCache) {
    vyn::testing::ScratchDir dir;
    const auto home = dir.path();
    const auto cache = home / "releases";
    auto store = release_store_over_cache(home, {});
    EXPECT_FALSE(store.applied_state());  // no record: no trial, the current executable

    ASSERT_TRUE(update::relcache_record_applied_version(cache, 3));
    // Version 5 is on trial with 3 as the prior one, matching the applied version recorded just
    // above; the rollback must name both, as RolledBack{5, 3, ...}.
    ASSERT_TRUE(update::relcache_record_applied_state(cache, update::AppliedPending{5, "/bin/vyn.old-5", 1, 3}));
    auto pending = store.applied_state();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->state, brain::AppliedState::Pending);
    EXPECT_EQ(pending->version, "5");
    EXPECT_EQ(pending->rollback_binary, fs::path("/bin/vyn.old-5"));

    // A failed trial: quarantined at 5, back on the prior 3, from the kept file.
    store.roll_back_pending(*pending);
    auto rolled = store.applied_state();
    ASSERT_TRUE(rolled);
    EXPECT_EQ(rolled->state, brain::AppliedState::RolledBack);
    EXPECT_EQ(rolled->rollback_binary, fs::path("/bin/vyn.old-5"));
    EXPECT_EQ(update::relcache_applied_state(cache), update::AppliedRecord(update::RolledBack{5, 3, "/bin/vyn.old-5"}));
    EXPECT_EQ(update::relcache_last_outcome(cache), "rolled-back:5");

    store.mark_applied("6");
    EXPECT_EQ(update::relcache_applied_version(cache), 6u);
    EXPECT_EQ(store.applied_state()->state, brain::AppliedState::Applied);
    EXPECT_FALSE(store.staged_artifact_hash("6"));  // nothing staged
}

}  // namespace vyn::daemon::release_cache_store_test
