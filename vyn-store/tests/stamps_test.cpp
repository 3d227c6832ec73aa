/*
 * Checks how times become text, numbers and capped deadlines, and how table cells, access modes
 * and record members are spelled. Functions that take the time as an argument are compared
 * exactly, those that read the clock only by size or lower bound.
 */
#include <gtest/gtest.h>

#include "vyn/store/stamps.hpp"

namespace vyn::store {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

TEST(Stamps, FormatTimestampSecs) {
    std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
    };
    for (const auto& [secs, text] : cases)
        EXPECT_EQ(format_timestamp_secs(secs), text) << secs;
    // The largest input only has to yield some text.
    EXPECT_FALSE(format_timestamp_secs(UINT64_MAX).empty());
    EXPECT_EQ(now_timestamp_text().size(), 20u);
}

TEST(Stamps, ClocksAndDeadlines) {
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(capped_read_deadline(3s, now), now + 3s);
    // The cap is ten seconds, so 60s is cut while 3s passes unchanged.
    EXPECT_EQ(capped_read_deadline(60s, now), now + 10s);
    EXPECT_EQ(capped_read_deadline(std::nullopt, now), std::nullopt);

    EXPECT_EQ(subnet_created_stamp_at(SysTime(1900ms)), "1");
    // Times before 1970 become 0 instead of wrapping to a huge unsigned number.
    EXPECT_EQ(subnet_created_stamp_at(SysTime(-5s)), "0");
    EXPECT_EQ(admission_now_ms_at(SysTime(-5s)), 0u);
    EXPECT_EQ(admission_now_ms_at(SysTime(1234567ms)), 1234567u);
    // A count in seconds would be about a thousand times too small to pass.
    EXPECT_GT(admission_now_ms(), 1'600'000'000'000u);
    EXPECT_EQ(subnet_created_stamp().size(), 10u);
}

TEST(Stamps, Words) {
    EXPECT_EQ(ruleset_cell_escape("a|b||c"), "a\\|b\\|\\|c");
    EXPECT_EQ(ruleset_cell_escape("plain"), "plain");
    EXPECT_EQ(access_mode_word(AccessMode::Open), "open");
    EXPECT_EQ(access_mode_word(AccessMode::Closed), "closed");
    EXPECT_EQ(subnet_record_members.front(), "name");
    EXPECT_EQ(subnet_record_members.back(), "hide_new_endpoints");
}

}  // namespace
}  // namespace vyn::store
