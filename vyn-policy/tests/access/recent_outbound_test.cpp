// The recent-outbound record: pruning by age, the 512-row bound, the window
// test, the compact stored form and the locked update.
#include "vyn/policy/access/recent_outbound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "access_test_support.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::policy::access {
namespace {

using namespace testing;
using test_support::read_file;
using test_support::TempDir;

// Checks the record behind the reply pass, first as rows in memory and then as a file. Recording a
// pair drops rows older than the window, refreshes or adds the pair and keeps the row count within
// its bound; the window test then asks whether a pair is recent enough. The file tests put the
// same recording step inside the locked update, where an unreadable file must stay as it is and
// writers in several processes must not lose each other's rows.
constexpr std::uint64_t window = 900'000;

TEST(RecentOutbound, RecordingPrunesRefreshesAndKeepsTheNewest512) {
    // With now at 1,000,000 the first row is 999,000 old and goes, while the third is exactly
    // 900,000 old and stays to be refreshed.
    std::vector<OutboundRow> rows = {
        {"e1", "n1", 1'000},               // too old at now
        {"e1", "n2", 2'000'000},           // dated after now: age 0, kept
        {"e2", "n1", 1'000'000 - window},  // exactly at the window: kept
    };
    recent_outbound_record(rows, "e2", "n1", 1'000'000, window);
    // Below the row bound the rows are not sorted by time: the later stamp still comes first.
    EXPECT_EQ(rows, (std::vector<OutboundRow>{{"e1", "n2", 2'000'000}, {"e2", "n1", 1'000'000}}));

    rows.clear();
    // 7919 is odd and so shares no factor with 512, which gives each row its own stamp from 10,000
    // to 10,511 in mixed order: i = 0 gets 10,000 and i = 1 gets 10,239. Exactly one row is
    // therefore the oldest.
    for (std::uint64_t i = 0; i < recent_outbound_max_rows; ++i)
        rows.push_back({"e", "n" + std::to_string(i), 10'000 + (i * 7919) % recent_outbound_max_rows});
    recent_outbound_record(rows, "e", "n5", 20'000, window);  // a known pair: refreshed, nothing added
    EXPECT_EQ(rows.size(), recent_outbound_max_rows);
    // This would be row 513, so one must go. Nothing is too old for the window, which leaves the
    // bound as the only reason.
    recent_outbound_record(rows, "e", "new", 20'000, window);
    ASSERT_EQ(rows.size(), recent_outbound_max_rows);
    // The oldest one (ts 10'000, n0) gave way; the rows are now in time order.
    EXPECT_TRUE(std::ranges::none_of(rows, [](const OutboundRow& r) { return r.node == "n0"; }));
    EXPECT_TRUE(std::ranges::is_sorted(rows, {}, &OutboundRow::ts_ms));
    EXPECT_EQ(rows.back().ts_ms, 20'000u);
    EXPECT_TRUE(recent_outbound_seen(rows, "e", "new", 20'000, window));
    EXPECT_TRUE(recent_outbound_seen(rows, "e", "n5", 20'000, window));
}

// Endpoint and node must match exactly, case included, and in the same row: "e1" with "n2" fails
// although both occur.
TEST(RecentOutbound, SeenIsExactAndWithinTheWindow) {
    const std::vector<OutboundRow> rows = {{"e1", "n1", 100'000}, {"e2", "n2", 5'000'000}};
    EXPECT_TRUE(recent_outbound_seen(rows, "e1", "n1", 100'000 + window, window));
    EXPECT_FALSE(recent_outbound_seen(rows, "e1", "n1", 100'001 + window, window));
    EXPECT_FALSE(recent_outbound_seen(rows, "E1", "n1", 100'000, window));
    EXPECT_FALSE(recent_outbound_seen(rows, "e1", "n2", 100'000, window));
    // A plain unsigned subtraction of 5,000,000 from 0 would wrap to a huge age and wrongly put
    // the row outside the window.
    EXPECT_TRUE(recent_outbound_seen(rows, "e2", "n2", 0, window));  // future stamp: age 0
}

TEST(RecentOutbound, StoredCompactAndReadLeniently) {
    TempDir dir;
    // The two parent directories do not exist yet, so the save has to create them. Loading before
    // that gives an empty record.
    const store::Path file = dir.path / "identity" / "trust" / "recent-outbound.json";
    EXPECT_EQ(recent_outbound_load_at(file), RecentOutbound{});
    ASSERT_TRUE(recent_outbound_save_at(RecentOutbound{{{"e1", "n1", 5}}}, file));
    EXPECT_EQ(read_file(file), R"({"rows":[{"endpoint":"e1","node":"n1","ts_ms":5}]})");
    EXPECT_EQ(mode_of(file), 0600u);
    ASSERT_TRUE(recent_outbound_update_at(file, [](RecentOutbound& r) {
        recent_outbound_record(r.rows, "e2", "n2", 6, window);
        return true;
    }));
    EXPECT_EQ(recent_outbound_load_at(file).rows.size(), 2u);

    // A row without its stamp, a repeated key and text that is not JSON each make the whole file
    // unreadable. Loading then yields an empty record, but an update must fail, or it would
    // overwrite the contents with nearly nothing.
    for (const char* bad : {R"({"rows":[{"endpoint":"e1","node":"n1"}]})", R"({"rows":[],"rows":[]})", "x"}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bad;
        EXPECT_EQ(recent_outbound_load_at(file), RecentOutbound{}) << bad;
        // A save never replaces a file it could not read.
        EXPECT_FALSE(recent_outbound_update_at(file, [](RecentOutbound&) { return true; })) << bad;
        EXPECT_EQ(read_file(file), bad);
    }
    // Valid JSON with an unknown key and no rows loads as an empty record.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"later":1})";
    EXPECT_EQ(recent_outbound_load_at(file), RecentOutbound{});
}

// Each update reads, changes and writes the file under one lock. Without it two children could
// start from the same contents and the later write would drop the other's row.
TEST(RecentOutbound, NotesFromRacingProcessesAllSurvive) {
    TempDir dir;
    const store::Path file = dir.path / "recent-outbound.json";
    // 40 rows stay well below the bound of 512, and they share one stamp, so neither the bound nor
    // age can remove a row.
    constexpr int processes = 4, notes = 10;
    expect_children_succeed(fork_children(processes, [&](int child) {
        for (int i = 0; i < notes; ++i)
            if (!recent_outbound_update_at(file, [&](RecentOutbound& r) {
                    // The endpoint names the child and the node names the note, so no pair repeats
                    // and none merely refreshes another.
                    recent_outbound_record(r.rows, "e" + std::to_string(child), "n" + std::to_string(i),
                                           1'000, window);
                    return true;
                }))
                return false;
        return true;
    }));
    EXPECT_EQ(recent_outbound_load_at(file).rows.size(), static_cast<std::size_t>(processes * notes));
}

}  // namespace
}  // namespace vyn::policy::access
