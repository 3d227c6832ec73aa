// The roster: its exact file form and strict reading, the queries with their
// liveness rule, upsert and merge, tombstones, and the locked update that
// never loses a change nor replaces a file it could not read.
#include "vyn/store/roster/roster_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::slurp;
using testing::TempDir;

// The two keys differ in their first character, which is all that keys_of prints of a key.
const std::string key_a(64, 'a');
const std::string key_b(64, 'b');

// The subnet comes before the key here, while RosterEntry takes the key first. Label and machine
// id are fixed, so entries differ only in what a test passes.
RosterEntry entry(std::string subnet, std::string key, std::uint64_t epoch, std::string last_seen = "100",
                  std::optional<RosterAddress> address = std::nullopt) {
    return RosterEntry{std::move(key),     std::move(subnet),    "host", "mid",
                       std::move(address), std::move(last_seen), epoch};
}

// Shortens entries to the form "one/b", keeping their order, so a failed comparison is easy to
// read.
std::vector<std::string> keys_of(const std::vector<const RosterEntry*>& entries) {
    std::vector<std::string> out;
    for (const auto* e : entries)
        out.push_back(e->subnet + "/" + e->pubkey_hex.substr(0, 1));
    return out;
}

// Pins the written text byte for byte, including key order and indentation, then reads it back.
TEST(RosterFile, ExactFormAndRoundTrip) {
    // Both lists are written even when they are empty.
    EXPECT_EQ(roster_store_text(RosterStore{}), "{\n  \"members\": [],\n  \"tombstones\": []\n}");

    RosterStore store;
    store.members.push_back(
        entry("team", key_a, 3, "100", RosterAddress{{"id", key_a}, {"addrs", {"10.0.0.1:1"}}}));
    // Without an address the entry has no "address" key at all, rather than a null.
    store.members.push_back(entry("team", key_b, 4));
    store.tombstones.push_back(Tombstone{key_b, "team", "200"});
    const std::string text = roster_store_text(store);
    // Doubled braces stand for single ones in the format string; {0} is key_a and {1} is key_b.
    EXPECT_EQ(text, fmt::format(R"({{
  "members": [
    {{
      "pubkey_hex": "{0}",
      "subnet": "team",
      "label": "host",
      "machine_id": "mid",
      "address": {{
        "id": "{0}",
        "addrs": [
          "10.0.0.1:1"
        ]
      }},
      "last_seen": "100",
      "lease_epoch": 3
    }},
    {{
      "pubkey_hex": "{1}",
      "subnet": "team",
      "label": "host",
      "machine_id": "mid",
      "last_seen": "100",
      "lease_epoch": 4
    }}
  ],
  "tombstones": [
    {{
      "pubkey_hex": "{1}",
      "subnet": "team",
      "stamp": "200"
    }}
  ]
}})",
                                key_a, key_b));
    EXPECT_EQ(roster_store_parse(text), store);
}

// Reading is all or nothing: one bad member or tombstone makes the whole file unreadable instead
// of being skipped.
TEST(RosterFile, ReadingRules) {
    // The four string fields without the enclosing braces, so that each case can add, omit or
    // repeat the rest.
    const std::string m =
        fmt::format(R"("pubkey_hex":"{}","subnet":"s","label":"l","machine_id":"m")", key_a);
    // The counts default to 0, which is also what an unreadable file must load as. Epochs must fit
    // an unsigned 64-bit integer: 18446744073709551615 reads, one more does not. In the array form
    // a member needs exactly seven values, with null standing for no address, and a tombstone
    // exactly three.
    struct Case {
        const char* name;
        std::string text;
        bool reads;  // false: the whole file reads as an empty roster
        std::size_t members = 0;
        std::size_t tombstones = 0;
    } cases[] = {
        {"empty object", "{}", true},
        {"zero bytes", "", false},
        {"NUL bytes", std::string(5, '\0'), false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"a member", "{\"members\":[{" + m + R"(,"last_seen":"1","lease_epoch":2}]})", true, 1},
        {"address null", "{\"members\":[{" + m + R"(,"address":null,"last_seen":"1","lease_epoch":2}]})",
         true, 1},
        {"extra keys everywhere",
         "{\"x\":1,\"members\":[{" + m +
             R"(,"last_seen":"1","lease_epoch":2,"y":[]}],"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":"1","z":{}}]})",
         true, 1, 1},
        {"no lease_epoch", "{\"members\":[{" + m + R"(,"last_seen":"1"}]})", false},
        {"negative lease_epoch", "{\"members\":[{" + m + R"(,"last_seen":"1","lease_epoch":-1}]})", false},
        {"fractional lease_epoch", "{\"members\":[{" + m + R"(,"last_seen":"1","lease_epoch":1.5}]})", false},
        {"lease_epoch past u64",
         "{\"members\":[{" + m + R"(,"last_seen":"1","lease_epoch":18446744073709551616}]})", false},
        {"largest lease_epoch",
         "{\"members\":[{" + m + R"(,"last_seen":"1","lease_epoch":18446744073709551615}]})", true, 1},
        {"last_seen a number", "{\"members\":[{" + m + R"(,"last_seen":1,"lease_epoch":1}]})", false},
        {"label null",
         fmt::format(
             R"({{"members":[{{"pubkey_hex":"{}","subnet":"s","label":null,"machine_id":"m","last_seen":"1","lease_epoch":1}}]}})",
             key_a),
         false},
        {"members null", R"({"members":null})", false},
        {"tombstones null", R"({"tombstones":null})", false},
        {"stamp a number", R"({"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":1}]})", false},
        {"repeated key in a member",
         "{\"members\":[{" + m + R"(,"label":"x","last_seen":"1","lease_epoch":1}]})", false},
        {"repeated top-level key", R"({"members":[],"members":[]})", false},
        {"trailing bytes", "{} x", false},
        {"trailing blank space", "{}\n\n ", true},
        {"member as an array", fmt::format(R"({{"members":[["{}","s","l","m",null,"1",2]]}})", key_a), true,
         1},
        {"member array of six", fmt::format(R"({{"members":[["{}","s","l","m",null,"1"]]}})", key_a), false},
        {"member array of eight", fmt::format(R"({{"members":[["{}","s","l","m",null,"1",2,3]]}})", key_a),
         false},
        {"tombstone as an array", R"({"tombstones":[["k","s","1"]]})", true, 0, 1},
        {"tombstone array of two", R"({"tombstones":[["k","s"]]})", false},
        {"top level an array", R"([[],[]])", false},
    };
    TempDir tmp;
    const Path file = tmp / "roster.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream closes at the end of the statement, so the load below sees the
        // complete text.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        // Parsing reports the failure, while loading turns it into an empty roster; both are
        // checked on the same text.
        EXPECT_EQ(roster_store_parse(c.text).has_value(), c.reads);
        auto store = roster_store_load_at(file);
        EXPECT_EQ(store.members.size(), c.members);
        EXPECT_EQ(store.tombstones.size(), c.tombstones);
    }
    // A missing file is an empty roster too, not an error.
    EXPECT_EQ(roster_store_load_at(tmp / "missing.json"), RosterStore{});

    // The array form with an address, and an address dropped when null.
    auto read = roster_store_parse(
        fmt::format(R"({{"members":[["{}","s","l","m",{{"id":"x","b":1,"a":2}},"1",2]]}})", key_a));
    // These have to stop the test on failure, because the next lines dereference the result and
    // its address.
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->members[0].address);
    EXPECT_EQ(read->members[0].address->dump(), R"({"id":"x","b":1,"a":2})")
        << "kept as given, keys in order";
    auto nulled =
        roster_store_parse("{\"members\":[{" + m + R"(,"address":null,"last_seen":"1","lease_epoch":2}]})");
    // A null address is read as no address, so writing the store again leaves the key out.
    EXPECT_EQ(roster_store_text(*nulled).find("address"), std::string::npos);
}

// Tombstones apply to a pair of subnet and key and leave the member entry in place. Find, the
// highest epoch and the slice still see it; the membership queries do not.
TEST(RosterQueries, TombstonesHideMembersFromTheLiveQueriesOnly) {
    RosterStore store;
    // key_a is in two subnets with different epochs, which shows which queries work on a pair and
    // which on the key alone.
    store.members = {entry("one", key_a, 5), entry("two", key_a, 9), entry("one", key_b, 1)};
    roster_add_tombstone(store, "one", key_a, "300");

    // Find ignores tombstones, so a non-null result does not mean that the member is live.
    ASSERT_NE(roster_find(store, "one", key_a), nullptr);
    EXPECT_EQ(roster_find(store, "one", key_a)->lease_epoch, 5u);
    EXPECT_TRUE(roster_is_tombstoned(store, "one", key_a));
    EXPECT_FALSE(roster_is_member(store, "one", key_a));
    EXPECT_TRUE(roster_is_member(store, "two", key_a));
    EXPECT_TRUE(roster_is_member(store, "one", key_b));
    EXPECT_FALSE(roster_is_member(store, "three", key_a));
    // key_a is left out because of its tombstone in "one", which leaves key_b alone.
    EXPECT_EQ(keys_of(roster_members_of_subnet(store, "one")), std::vector<std::string>{"one/b"});
    EXPECT_TRUE(roster_knows_live(store, key_a)) << "still live in the other subnet";
    EXPECT_EQ(roster_max_lease_epoch(store, key_a), 9u) << "both entries count";
    // An unknown key gives 0, the same answer as a stored epoch of 0.
    EXPECT_EQ(roster_max_lease_epoch(store, std::string(64, 'c')), 0u);

    // The slice is the subnet's raw content: the tombstoned member and its tombstone both come
    // along, and "two" does not.
    auto slice = roster_subnet_slice(store, "one");
    EXPECT_EQ(slice.members, (std::vector<RosterEntry>{entry("one", key_a, 5), entry("one", key_b, 1)}));
    EXPECT_EQ(slice.tombstones, (std::vector<Tombstone>{{key_a, "one", "300"}}));

    // With both of its pairs tombstoned, key_a is live nowhere.
    roster_add_tombstone(store, "two", key_a, "301");
    EXPECT_FALSE(roster_knows_live(store, key_a));
    // The epoch of a removed member still counts, so the maximum stays at 9.
    EXPECT_EQ(roster_max_lease_epoch(store, key_a), 9u);

    // A second tombstone for a pair is not added, whatever its stamp.
    roster_add_tombstone(store, "one", key_a, "999");
    EXPECT_EQ(store.tombstones.size(), 2u);
    EXPECT_EQ(store.tombstones[0].stamp, "300");

    // key_b has no tombstone, so there is nothing to lift and the result is false.
    EXPECT_FALSE(roster_lift_tombstone(store, "one", key_b));
    // Pushed directly, because roster_add_tombstone would not add a second one for the pair.
    // Lifting must remove both, or the one left over would keep the member hidden.
    store.tombstones.push_back(Tombstone{key_a, "one", "hand-edited"});
    EXPECT_TRUE(roster_lift_tombstone(store, "one", key_a));
    EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{key_a, "two", "301"}}));
    // The entry was never deleted, so lifting the tombstones is enough to bring the member back.
    EXPECT_TRUE(roster_is_member(store, "one", key_a));
}

// Upsert overwrites whatever is stored, while merge lets the epoch decide. Both keep an existing
// entry at its index and append a new pair at the end.
TEST(RosterChanges, UpsertKeepsThePlaceAndMergeTheHigherEpoch) {
    RosterStore store;
    store.members = {entry("s", key_a, 5, "100", RosterAddress{{"id", "old"}}), entry("s", key_b, 1)};
    // The epoch drops from 5 to 2 and nullopt clears the old address: upsert neither compares
    // epochs nor keeps fields from before.
    roster_upsert(store, "s", key_a, "new-label", "new-mid", std::nullopt, "200", 2);
    EXPECT_EQ(store.members[0], (RosterEntry{key_a, "s", "new-label", "new-mid", std::nullopt, "200", 2}))
        << "every field, the address removed, the epoch lowered";
    // The same key in another subnet is another pair, so this appends a third entry.
    roster_upsert(store, "t", key_a, "l", "m", RosterAddress{{"id", "x"}}, "1", 1);
    ASSERT_EQ(store.members.size(), 3u);
    EXPECT_EQ(store.members[2].subnet, "t");

    // The stored values are those expected after the merge. key_b sits in "s" at epoch 1, so
    // incoming epochs 0 and 1 leave last_seen at "100", and only 2 brings in "999". A tie keeps
    // the stored entry.
    struct Case {
        const char* name;
        RosterEntry incoming;
        RosterMergeOutcome outcome;
        std::uint64_t stored_epoch;
        std::string stored_last_seen;
    } cases[] = {
        {"equal epoch", entry("s", key_b, 1, "999"), RosterMergeOutcome::Kept, 1, "100"},
        {"lower epoch", entry("s", key_b, 0, "999"), RosterMergeOutcome::Kept, 1, "100"},
        {"higher epoch", entry("s", key_b, 2, "999"), RosterMergeOutcome::Replaced, 2, "999"},
        {"new pair", entry("u", key_b, 7, "5"), RosterMergeOutcome::Added, 7, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both copies start from the same store, so the single and the bulk merge can be compared
        // afterwards.
        RosterStore single = store, bulk = store;
        EXPECT_EQ(roster_merge_entry(single, c.incoming), c.outcome);
        const RosterEntry* stored = roster_find(single, c.incoming.subnet, c.incoming.pubkey_hex);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->lease_epoch, c.stored_epoch);
        EXPECT_EQ(stored->last_seen, c.stored_last_seen);
        if (c.outcome == RosterMergeOutcome::Added) {
            // Stored points into the vector, so comparing addresses proves that the new entry is
            // the last one.
            EXPECT_EQ(&single.members.back(), stored);
        }
        if (c.outcome == RosterMergeOutcome::Replaced) {
            EXPECT_EQ(&single.members[1], stored) << "in its place";
        }
        // The whole-roster merge decides the same.
        std::vector<RosterEntry> one{c.incoming};
        // The bulk merge returns one outcome for each incoming entry, in the order of the input.
        EXPECT_EQ(roster_merge_entries(bulk, one), std::vector<RosterMergeOutcome>{c.outcome});
        EXPECT_EQ(bulk, single);
    }
}

// A whole roster merged at once gives what merging its entries one by one gives.
TEST(RosterChanges, MergingAWholeRosterEqualsMergingEachEntry) {
    // The base holds keys 0 to 39 spread over three subnets, with epochs from 0 to 6.
    RosterStore base;
    for (int i = 0; i < 40; ++i)
        base.members.push_back(entry("s" + std::to_string(i % 3), fmt::format("{:064x}", i), i % 7));
    // Repeats the pair at index 0, whose epoch is 0, and lands at index 40.
    base.members.push_back(
        entry("s0", fmt::format("{:064x}", 0), 99));  // a hand-made repeat: lookups see the first
    std::vector<RosterEntry> incoming;
    // Keys 20 to 39 meet stored entries and 40 to 59 are new. Both outcomes occur among the first:
    // key 20 comes with epoch 1 against 6 and is kept, key 21 with 6 against 0 and is replaced.
    for (int i = 20; i < 60; ++i)
        incoming.push_back(entry("s" + std::to_string(i % 3), fmt::format("{:064x}", i), (i * 5) % 11, "x"));
    // Epoch 50 lies between the 0 of the first entry and the 99 of its repeat, so the outcome
    // shows which of the two was compared.
    incoming.push_back(entry("s0", fmt::format("{:064x}", 0), 50, "first-one"));
    // Key 59 was added with epoch 9 earlier in this batch, so the bulk merge has to find entries
    // it added itself and not only those of the base.
    incoming.push_back(entry("s2", fmt::format("{:064x}", 59), 100, "again"));  // added above, then replaced

    // The single merges serve as the reference for the outcomes as well as for the order of the
    // members.
    RosterStore one_by_one = base;
    std::vector<RosterMergeOutcome> expected;
    for (const auto& e : incoming)
        expected.push_back(roster_merge_entry(one_by_one, e));
    RosterStore bulk = base;
    EXPECT_EQ(roster_merge_entries(bulk, incoming), expected);
    EXPECT_EQ(bulk, one_by_one);
    EXPECT_EQ(expected.back(), RosterMergeOutcome::Replaced);
    EXPECT_EQ(bulk.members[0].lease_epoch, 50u);
    EXPECT_EQ(bulk.members[40].lease_epoch, 99u) << "the later repeat is left alone";
}

// Covers the file and directory modes, which files may be overwritten, and the calls that find
// their path through the home.
TEST(RosterSave, DurableLockedAndNeverOverAnUnreadableFile) {
    TempDir tmp;
    // The identity directory does not exist yet; the first save creates it with access for the
    // owner alone.
    const Path file = tmp / "identity" / "roster.json";
    RosterStore store;
    store.members.push_back(entry("s", key_a, 1));
    ASSERT_TRUE(roster_store_save_at(store, file));
    EXPECT_EQ(roster_store_load_at(file), store);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);

    // Files that hold nothing are replaced; files that hold something unreadable are not.
    for (const std::string& nothing : {std::string(), std::string(4, '\0'), std::string(" \n")}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << nothing;
        // The callback gets an empty store here, so exactly one tombstone is in the file
        // afterwards, whatever the previous round left.
        EXPECT_TRUE(roster_store_update_at(file, [](RosterStore& s) {
            roster_add_tombstone(s, "s", "k", "1");
            return true;
        }));
        EXPECT_EQ(roster_store_load_at(file).tombstones.size(), 1u);
    }
    for (const std::string& unreadable : {std::string("\xEF\xBB\xBF{}"), std::string("{\"members\":[{}]}"),
                                         std::string("{\"members\":[],\"members\":[]}")}) {
        SCOPED_TRACE(unreadable);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << unreadable;
        bool ran = false;
        auto refused = roster_store_update_at(file, [&](RosterStore&) { return ran = true; });
        ASSERT_FALSE(refused);
        EXPECT_FALSE(ran);
        // The message starts with the kind of error, followed by the path of the file.
        EXPECT_TRUE(refused.error().text().starts_with("roster store io: " + file.string()))
            << refused.error().text();
        // Saving an empty roster directly is refused as well, so an update is not the only call
        // that protects the content.
        EXPECT_FALSE(roster_store_save_at(RosterStore{}, file));
        EXPECT_EQ(slurp(file), unreadable) << "left byte for byte";
    }

    // Through the home.
    fs::remove(file);
    testing::EnvGuard env;
    env.set("VYN_HOME", tmp.path().string());
    ASSERT_TRUE(roster_store_save(store));
    EXPECT_EQ(roster_store_load(), store);
    // key_b is not in the saved store, so the merge gives Added and the callback returns true; a
    // fresh load then sees both members.
    ASSERT_TRUE(roster_store_update([](RosterStore& s) {
        return roster_merge_entry(s, entry("s", key_b, 1)) == RosterMergeOutcome::Added;
    }));
    EXPECT_EQ(roster_store_load().members.size(), 2u);
    EXPECT_EQ(*attachment_json_path(), tmp / "identity" / "attachment.json");
    // The text is the prefix for the kind Io followed by the detail.
    const RosterStoreError error{RosterStoreError::Kind::Io, "disk full"};
    EXPECT_EQ(error.text(), "roster store io: disk full");
}

// Processes changing the roster at once each keep their change.
TEST(RosterSave, ConcurrentUpdatesAreNeverLost) {
    // Six processes make ten updates each on one file that does not exist at the start.
    TempDir tmp;
    const Path file = tmp / "roster.json";
    constexpr int children = 6;
    constexpr int per_child = 10;
    auto kids = testing::fork_children(children, [&](int c) {
        for (int i = 0; i < per_child; ++i) {
            // The number is unique to child and round, since per_child is below 100: child 1
            // starts at 100, written as 64 zero-padded hex digits.
            auto key = fmt::format("{:064x}", c * 100 + i);
            // The upsert works on the store handed to the callback. Loading and saving in separate
            // steps would let one child write over what another had saved in between.
            if (!roster_store_update_at(file, [&](RosterStore& s) {
                    roster_upsert(s, "s", key, "l", "m", std::nullopt, "1", 1);
                    return true;
                }))
                return false;
        }
        return true;
    });
    testing::expect_children_succeed(kids);
    // Every key is new, so each of the 60 upserts must have left its own member.
    EXPECT_EQ(roster_store_load_at(file).members.size(), std::size_t{children * per_child});
}

}  // namespace
}  // namespace vyn::store
