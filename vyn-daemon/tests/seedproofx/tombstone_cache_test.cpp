// The in-memory tombstones follow roster.json as any process saves it, and a
// check reads no file while the watch holds.

#include "vyn/daemon/seedproofx/tombstone_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "vyn/store/roster/roster_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::daemon {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::string kCachedPeer(64, 'a');
const std::string kCachedOther(64, 'b');

// Waits for what the watch thread does, with a bound no loaded machine reaches.
bool cache_eventually(const std::function<bool()>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void roster_change(const fs::path& file, const std::function<void(store::RosterStore&)>& edit) {
    ASSERT_TRUE(store::roster_store_update_at(file, [&](store::RosterStore& r) {
        edit(r);
        return true;
    }));
}

TEST(TombstoneCache, FollowsTheFileAndReadsItOnlyOnChange) {
    TempDir dir;
    const fs::path file = dir.path / "roster.json";
    roster_change(file, [](store::RosterStore& r) { store::roster_add_tombstone(r, "lab", kCachedOther, "1"); });
    auto cache = TombstoneCache::start(file);
    EXPECT_TRUE(cache->refused("lab", kCachedOther)) << "what the file held at the start";
    EXPECT_FALSE(cache->refused("lab", kCachedPeer));
    EXPECT_FALSE(cache->refused("other", kCachedOther)) << "a tombstone holds in its own subnet only";

    const auto before = cache->reads();
    for (int i = 0; i < 1000; ++i)
        (void)cache->refused("lab", kCachedPeer);
    EXPECT_EQ(cache->reads(), before) << "a check reads no file";

    // A revocation saved by another writer, then lifted.
    roster_change(file, [](store::RosterStore& r) { store::roster_add_tombstone(r, "lab", kCachedPeer, "2"); });
    EXPECT_TRUE(cache_eventually([&] { return cache->refused("lab", kCachedPeer); }));
    EXPECT_TRUE(cache->refused("lab", kCachedOther));
    roster_change(file, [](store::RosterStore& r) { store::roster_lift_tombstone(r, "lab", kCachedPeer); });
    EXPECT_TRUE(cache_eventually([&] { return !cache->refused("lab", kCachedPeer); }));

    // The file removed: nothing is refused any more.
    fs::remove(file);
    EXPECT_TRUE(cache_eventually([&] { return !cache->refused("lab", kCachedOther); }));
}

TEST(TombstoneCache, WithoutAWatchEachCheckReadsTheFile) {
    TempDir dir;
    // A directory that is not there cannot be watched.
    auto cache = TombstoneCache::start(dir.path / "missing" / "roster.json");
    EXPECT_FALSE(cache->refused("lab", kCachedPeer));
    fs::create_directory(dir.path / "missing");
    roster_change(dir.path / "missing" / "roster.json",
           [](store::RosterStore& r) { store::roster_add_tombstone(r, "lab", kCachedPeer, "1"); });
    EXPECT_TRUE(cache->refused("lab", kCachedPeer)) << "read from the file itself";
}

TEST(TombstoneCache, EndsWhileItsDirectoryGoes) {
    TempDir dir;
    fs::create_directory(dir.path / "identity");
    const fs::path file = dir.path / "identity" / "roster.json";
    roster_change(file, [](store::RosterStore& r) { store::roster_add_tombstone(r, "lab", kCachedPeer, "1"); });
    auto cache = TombstoneCache::start(file);
    EXPECT_TRUE(cache->refused("lab", kCachedPeer));
    fs::remove_all(dir.path / "identity");
    // Once the watch has seen its directory go, the checks read the (absent) file.
    EXPECT_TRUE(cache_eventually([&] { return !cache->refused("lab", kCachedPeer); }));
    cache.reset();  // joins the watch, which has already ended
}

}  // namespace
}  // namespace vyn::daemon
