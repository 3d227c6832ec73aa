// The in-memory membership follows roster.json and subnet.json as any process
// saves them: a tombstone refuses its peer in its own subnet, a subnet left
// refuses every peer in it, a subnet file that does not read is no leave, each
// change is told to the listeners, and a check reads no file while the watch
// holds.

#include "vyn/daemon/seedproofx/membership_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/atomic_write.hpp"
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

void hold_subnets(const fs::path& file, std::initializer_list<const char*> names) {
    store::SubnetStore subnets;
    for (const char* name : names) {
        store::SubnetRecord record;
        record.name = name;
        record.seed_hex = std::string(40, '1');
        subnets.subnets.push_back(std::move(record));
    }
    ASSERT_TRUE(store::subnet_store_write(subnets, file));
}

TEST(MembershipCache, FollowsTheRosterAndReadsItOnlyOnChange) {
    TempDir dir;
    const fs::path file = dir.path / "roster.json";
    hold_subnets(dir.path / "subnet.json", {"lab", "other"});
    roster_change(file, [](store::RosterStore& r) { store::roster_add_tombstone(r, "lab", kCachedOther, "1"); });
    auto cache = MembershipCache::start(file, dir.path / "subnet.json");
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

TEST(MembershipCache, ASubnetLeftRefusesEveryPeerInItAndEachChangeIsTold) {
    TempDir dir;
    const fs::path subnets = dir.path / "subnet.json";
    hold_subnets(subnets, {"lab", "other"});
    auto cache = MembershipCache::start(dir.path / "roster.json", subnets);
    std::atomic<int> told{0};
    cache->on_change([&] {
        // A listener may ask at once: the cache holds no lock while it runs.
        (void)cache->refused("lab", kCachedPeer);
        ++told;
    });
    EXPECT_FALSE(cache->refused("lab", kCachedPeer));

    hold_subnets(subnets, {"other"});  // lab left
    EXPECT_TRUE(cache_eventually([&] { return cache->refused("lab", kCachedPeer); }));
    EXPECT_TRUE(cache->refused("lab", kCachedOther)) << "a leave refuses every peer of the subnet";
    EXPECT_FALSE(cache->refused("other", kCachedPeer));
    EXPECT_TRUE(cache_eventually([&] { return told.load() >= 1; }));

    // A subnet file that does not parse leaves what was held as it was.
    const int seen = told.load();
    ASSERT_TRUE(store::write_atomic(subnets, "{ not json"));
    EXPECT_TRUE(cache_eventually([&] { return told.load() > seen; }));
    EXPECT_FALSE(cache->refused("other", kCachedPeer));
    EXPECT_TRUE(cache->refused("lab", kCachedPeer));

    // The last subnet left (the file gone): nobody is admitted.
    fs::remove(subnets);
    EXPECT_TRUE(cache_eventually([&] { return cache->refused("other", kCachedPeer); }));
}

// Only a tombstone the last read lacked is a revocation to carry on: the
// start, a roster row's change, a leave and a tombstone lifted are not.
TEST(MembershipCache, ARevocationIsToldOnlyWhenATombstoneLands) {
    TempDir dir;
    const fs::path file = dir.path / "roster.json";
    const fs::path subnets = dir.path / "subnet.json";
    hold_subnets(subnets, {"lab", "other"});
    roster_change(file, [](store::RosterStore& r) { store::roster_add_tombstone(r, "lab", kCachedOther, "1"); });
    auto cache = MembershipCache::start(file, subnets);
    std::atomic<int> changes{0};
    std::atomic<int> revoked{0};
    std::atomic<bool> refused_when_told{false};
    cache->on_change([&] { ++changes; });
    cache->on_revocation([&] {
        refused_when_told = cache->refused("lab", kCachedPeer);
        ++revoked;
    });
    auto settled = [&](int seen) { return cache_eventually([&] { return changes.load() > seen; }); };

    int seen = changes.load();
    roster_change(file, [](store::RosterStore& r) {
        store::RosterEntry row;
        row.subnet = "lab";
        row.pubkey_hex = kCachedPeer;
        r.members.push_back(row);
    });
    ASSERT_TRUE(settled(seen));
    seen = changes.load();
    hold_subnets(subnets, {"lab"});
    ASSERT_TRUE(settled(seen));
    EXPECT_EQ(revoked.load(), 0) << "neither a row nor a leave is a revocation";

    seen = changes.load();
    roster_change(file, [](store::RosterStore& r) { store::roster_add_tombstone(r, "lab", kCachedPeer, "2"); });
    ASSERT_TRUE(settled(seen));
    EXPECT_TRUE(cache_eventually([&] { return revoked.load() == 1; }));
    EXPECT_TRUE(refused_when_told.load()) << "told once the cache refuses the revoked peer";

    seen = changes.load();
    roster_change(file, [](store::RosterStore& r) { store::roster_lift_tombstone(r, "lab", kCachedOther); });
    ASSERT_TRUE(settled(seen));
    EXPECT_EQ(revoked.load(), 1) << "a tombstone lifted carries nothing";
    // The lifted one written again is news once more.
    roster_change(file, [](store::RosterStore& r) { store::roster_add_tombstone(r, "lab", kCachedOther, "3"); });
    EXPECT_TRUE(cache_eventually([&] { return revoked.load() == 2; }));
}

TEST(MembershipCache, WithoutAWatchEachCheckReadsTheFiles) {
    TempDir dir;
    // A directory that is not there cannot be watched.
    const fs::path missing = dir.path / "missing";
    auto cache = MembershipCache::start(missing / "roster.json", missing / "subnet.json");
    EXPECT_TRUE(cache->refused("lab", kCachedPeer)) << "holding no subnet, the node admits nobody";
    fs::create_directory(missing);
    hold_subnets(missing / "subnet.json", {"lab"});
    EXPECT_FALSE(cache->refused("lab", kCachedPeer)) << "read from the subnet file itself";
    roster_change(missing / "roster.json",
                  [](store::RosterStore& r) { store::roster_add_tombstone(r, "lab", kCachedPeer, "1"); });
    EXPECT_TRUE(cache->refused("lab", kCachedPeer)) << "read from the roster itself";
}

TEST(MembershipCache, EndsWhileItsDirectoryGoes) {
    TempDir dir;
    fs::create_directory(dir.path / "identity");
    const fs::path file = dir.path / "identity" / "roster.json";
    hold_subnets(dir.path / "identity" / "subnet.json", {"lab"});
    auto cache = MembershipCache::start(file, dir.path / "identity" / "subnet.json");
    EXPECT_FALSE(cache->refused("lab", kCachedPeer));
    fs::remove_all(dir.path / "identity");
    // Once the watch has seen its directory go, the checks read the (absent)
    // files: no subnet is held any more.
    EXPECT_TRUE(cache_eventually([&] { return cache->refused("lab", kCachedPeer); }));
    cache.reset();  // joins the watch, which has already ended
}

}  // namespace
}  // namespace vyn::daemon
