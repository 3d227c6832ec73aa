// Pending seed rotations: merging schedules, the parked admin seed, what is due,
// and the file's reading rules and exact form.
#include "vyn/store/subnet/rotation_pending.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "store_test_support.hpp"
#include "vyn/proto/hex.hpp"

namespace vyn::store::rotation_pending_test {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is in the file before a reader opens it.
void write(const Path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A seed whose bytes all equal fill, so different fills give seeds that are easy to tell apart.
SubnetSeed seed_of(std::uint8_t fill) {
    SubnetSeed s;
    s.fill(fill);
    return s;
}

std::vector<std::string> list(std::initializer_list<const char*> names) {
    return {names.begin(), names.end()};
}

// Scheduling the same subnet twice merges into one entry. Both orders of 100 and 200 are run
// because the result must be the minimum, not the first or the last deadline given.
TEST(RotationSchedule, KeepsTheEarlierDeadlineAndEveryRevokeeOnce) {
    for (auto [first, second] : {std::pair{100, 200}, std::pair{200, 100}}) {
        RotationPending store;
        rotation_schedule(store, "s", list({"A", "B"}), first);
        // "B" repeats across the two calls and "C" within one, so duplicates must be dropped in
        // both situations while the order of first appearance is kept.
        rotation_schedule(store, "s", list({"B", "C", "C"}), second);
        ASSERT_EQ(store.subnets.size(), 1u);
        EXPECT_EQ(store.subnets.at("s").deadline_ms, 100u) << first << " then " << second;
        EXPECT_EQ(store.subnets.at("s").revokees, list({"A", "B", "C"}));
    }
}

TEST(RotationSchedule, TheFirstParkedAdminSeedStays) {
    RotationPending store;
    // Without a scheduled rotation there is nothing to attach the seed to: the call returns false
    // and must not create an entry.
    EXPECT_FALSE(rotation_set_pending_admin(store, "s", seed_of(1)));
    EXPECT_TRUE(store.subnets.empty());
    rotation_schedule(store, "s", {}, 5);
    EXPECT_EQ(rotation_pending_admin_seed(store, "s"), std::nullopt);
    EXPECT_TRUE(rotation_set_pending_admin(store, "s", seed_of(1)));
    // Returns true although seed 2 is dropped: the result says that a seed is parked for the
    // rotation, not that this one was stored. The next line shows that seed 1 stays.
    EXPECT_TRUE(rotation_set_pending_admin(store, "s", seed_of(2)));
    EXPECT_EQ(rotation_pending_admin_seed(store, "s"), seed_of(1));
    EXPECT_EQ(store.subnets.at("s").pending_admin_hex, proto::hex_encode(seed_of(1)));
    EXPECT_EQ(rotation_pending_admin_seed(store, "t"), std::nullopt);
    store.subnets.at("s").pending_admin_hex = "not hex";  // behaves as no admin seed
    EXPECT_EQ(rotation_pending_admin_seed(store, "s"), std::nullopt);
}

TEST(RotationDue, IncludesTheDeadlineItselfInNameOrder) {
    RotationPending store;
    rotation_schedule(store, "zeta", {}, 50);
    rotation_schedule(store, "Alpha", {}, 10);
    rotation_schedule(store, "beta", {}, 100);
    rotation_schedule(store, "\xC3\xA9", {}, 0);  // a non-ASCII name sorts by its bytes: last
    // At 99 the deadlines 10, 50 and 0 have passed, while 100 has not; at 100 "beta" joins them.
    // "Alpha" precedes "beta" because upper-case letters have lower byte values.
    EXPECT_EQ(rotation_due(store, 99), list({"Alpha", "zeta", "\xC3\xA9"}));
    EXPECT_EQ(rotation_due(store, 100), list({"Alpha", "beta", "zeta", "\xC3\xA9"}));
    EXPECT_TRUE(rotation_remove(store, "beta"));
    // Removing a name that is no longer there returns false and leaves the rest alone.
    EXPECT_FALSE(rotation_remove(store, "beta"));
    EXPECT_EQ(rotation_due(store, 9), list({"\xC3\xA9"}));
}

TEST(RotationPendingFile, FollowsTheReadingRules) {
    const std::string ok = R"("s":{"deadline_ms":5,"revokees":["a"]})";
    struct Case {
        const char* name;
        std::string text;
        // Number of subnets the reader returns. A refused file reads as an empty store, so one bad
        // field gives 0 just as an empty object does.
        std::size_t subnets;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", 0},
        {"one", "{\"subnets\":{" + ok + "}}", 1},
        {"null admin seed", R"({"subnets":{"s":{"deadline_ms":5,"revokees":[],"pending_admin_hex":null}}})",
         1},
        {"extra keys", R"({"subnets":{"s":{"deadline_ms":5,"revokees":[],"x":1}},"y":[]})", 1},
        {"no revokees", R"({"subnets":{"s":{"deadline_ms":5}}})", 0},
        {"no deadline", R"({"subnets":{"s":{"revokees":[]}}})", 0},
        {"negative deadline", R"({"subnets":{"s":{"deadline_ms":-5,"revokees":[]}}})", 0},
        {"revokee not text", R"({"subnets":{"s":{"deadline_ms":5,"revokees":[1]}}})", 0},
        {"key twice in a rotation", R"({"subnets":{"s":{"deadline_ms":5,"deadline_ms":6,"revokees":[]}}})",
         0},
        {"key twice at the top", "{\"subnets\":{" + ok + "},\"subnets\":{}}", 0},
        {"trailing text", "{\"subnets\":{" + ok + "}} x", 0},
        {"byte-order mark", "\xEF\xBB\xBF{\"subnets\":{" + ok + "}}", 0},
    };
    for (const auto& c : cases) {
        // A fresh directory per case keeps one case's file from being read by the next.
        TempDir home;
        write(home / "r.json", c.text);
        EXPECT_EQ(rotation_pending_read(home / "r.json").subnets.size(), c.subnets) << c.name;
    }
    TempDir home;
    write(home / "r.json",
          R"({"subnets":{"s":{"deadline_ms":5,"revokees":["a"]},"t":{"deadline_ms":1,"revokees":[]},)"
          R"("s":{"deadline_ms":7,"revokees":["b"]}}})");
    auto store = rotation_pending_read(home / "r.json");
    ASSERT_EQ(store.subnets.size(), 2u);  // a subnet named twice reads as its later entry
    // The later entry replaces the earlier one whole: deadline 7 and "b", with nothing kept of 5
    // and "a". This differs from rotation_schedule, which would merge them and keep deadline 5.
    EXPECT_EQ(store.subnets.at("s"), (PendingRotation{7, list({"b"}), std::nullopt}));
    EXPECT_TRUE(rotation_pending_read(home / "missing.json").subnets.empty());
}

TEST(RotationPendingFile, WritesTheExactForm) {
    TempDir home;
    const Path file = home / "identity" / "rotation-pending.json";
    // The "identity" directory does not exist yet, so the write has to create it.
    ASSERT_TRUE(rotation_pending_write(RotationPending{}, file));
    EXPECT_EQ(slurp(file), "{\n  \"subnets\": {}\n}");
    // Owner read and write only, since the file can hold an admin seed.
    EXPECT_EQ(mode_of(file), 0600u);

    RotationPending store;
    // "b" is scheduled before "a", yet the file must list "a" first: output follows name order,
    // not insertion order.
    rotation_schedule(store, "b", list({"n1"}), 9);
    rotation_schedule(store, "a", {}, 3);
    ASSERT_TRUE(rotation_set_pending_admin(store, "b", seed_of(0xab)));
    ASSERT_TRUE(rotation_pending_write(store, file));
    // An absent admin seed leaves its key out instead of writing null, and the text ends without a
    // newline.
    EXPECT_EQ(slurp(file),
              "{\n  \"subnets\": {\n    \"a\": {\n      \"deadline_ms\": 3,\n      \"revokees\": []\n    },\n"
              "    \"b\": {\n      \"deadline_ms\": 9,\n      \"revokees\": [\n        \"n1\"\n      ],\n"
              "      \"pending_admin_hex\": \"" +
                  proto::hex_encode(seed_of(0xab)) + "\"\n    }\n  }\n}");
    EXPECT_EQ(rotation_pending_read(file), store);
}

TEST(RotationPendingFile, UpdatesRefuseAFileThatDoesNotParse) {
    TempDir home;
    const Path file = home / "identity" / "rotation-pending.json";
    // There is no file yet, so the callback starts from an empty store and the update creates the
    // file.
    ASSERT_TRUE(rotation_pending_update_at(file, [](RotationPending& s) {
        rotation_schedule(s, "s", {}, 1);
        return true;
    }));
    EXPECT_EQ(rotation_pending_read(file).subnets.size(), 1u);

    // Valid JSON that breaks the format, which shows that Unparsable covers more than syntax
    // errors.
    const std::string broken = R"({"subnets":{"s":{"deadline_ms":1}}})";  // no revokees
    write(file, broken);
    auto updated =
        rotation_pending_update_at(file, [](RotationPending& s) { return rotation_remove(s, "s"); });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().kind, WholeFileError::Kind::Unparsable);
    // A plain write is refused as well. Reading this file yields an empty store, so a caller that
    // read it and wrote the result back would otherwise erase the rotation it still holds.
    EXPECT_FALSE(rotation_pending_write(RotationPending{}, file));
    EXPECT_EQ(slurp(file), broken);
}

}  // namespace
}  // namespace vyn::store::rotation_pending_test
