// The stored periodic schedule: its file key never escapes the home, a fresh
// anchor is now while a resumed one keeps its phase, and the grid arithmetic
// at its edges.
#include "vyn/store/deadline/deadline_anchor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "vyn/proto/sha256.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::store::deadline_anchor_test {

using test_support::TempDir;

TEST(DeadlineAnchorKey, OnlyOneSafeSegmentNamesTheFile) {
    struct Case {
        std::string id;
        bool kept;
    };
    const Case cases[] = {
        {"pulse", true},
        {"worker-1", true},
        {"0c5f6a1e-3b7d-4e2a-9f10-7d2c4b8a9e01", true},
        {"../../etc/passwd", false},
        {"a/b", false},
        {"..", false},
        {"", false},
        {"with space", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto key = deadline_anchor_key(c.id);
        // An id that is safe as a single path segment is the key itself. Others, the empty id
        // included, are replaced by their SHA-256 hex digest, which contains no separator or dot
        // and so stays directly under the home.
        EXPECT_EQ(key, c.kept ? c.id : proto::sha256_hex(c.id));
        EXPECT_EQ(deadline_anchor_path("/h", c.id).parent_path(), std::filesystem::path("/h"));
    }
}

TEST(DeadlineAnchorOpen, FreshIsNowAndResumeKeepsTheStoredPhase) {
    TempDir home;
    auto first = deadline_anchor_open_in(home.path, "s1", 0, AnchorMode::Fresh, 1'000);
    ASSERT_TRUE(first);
    // An interval of 0 asks for the default interval.
    EXPECT_EQ(*first, (DeadlineAnchor{1'000, default_anchor_interval_ms}));
    EXPECT_EQ(std::filesystem::status(deadline_anchor_path(home.path, "s1")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto resumed = deadline_anchor_open_in(home.path, "s1", 250, AnchorMode::Resume, 9'999);
    ASSERT_TRUE(resumed);
    // The phase comes from the stored record but the interval from this call. With anchor 1000 and
    // interval 250, the first grid time from 9999 on is 1000 + 36 * 250 = 10000.
    EXPECT_EQ(*resumed, (DeadlineAnchor{1'000, 250}));
    EXPECT_EQ(deadline_first_at_or_after(*resumed, 9'999), 10'000u);

    auto restarted = deadline_anchor_open_in(home.path, "s1", 250, AnchorMode::Fresh, 9'999);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->anchor_ms, 9'999u);

    // A damaged record resumes at now rather than failing the worker.
    std::ofstream(deadline_anchor_path(home.path, "s2")) << "{\"anchor_ms\": -3}";
    auto damaged = deadline_anchor_open_in(home.path, "s2", 10, AnchorMode::Resume, 77);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->anchor_ms, 77u);
}

TEST(DeadlineAnchorOpen, AnUnwritableHomeIsAnError) {
    TempDir dir;
    // A regular file takes the place of the home directory, so no record can be created beneath
    // it.
    std::ofstream(dir.path / "file") << "x";
    EXPECT_FALSE(deadline_anchor_open_in(dir.path / "file", "s", 10, AnchorMode::Fresh, 1));
}

TEST(DeadlineGrid, FirstAtOrAfterAndNextStrictlyAfter) {
    const DeadlineAnchor a{1'000, 100};
    EXPECT_EQ(deadline_first_at_or_after(a, 0), 1'000u);
    EXPECT_EQ(deadline_first_at_or_after(a, 1'000), 1'000u);
    EXPECT_EQ(deadline_first_at_or_after(a, 1'001), 1'100u);
    EXPECT_EQ(deadline_first_at_or_after(a, 1'100), 1'100u);
    // The result must lie after both the last time served and now. Here now is 900, yet 1000 is
    // already used, so the answer is 1100.
    EXPECT_EQ(deadline_next_after(a, 1'000, 900), 1'100u);
    // Missed grid times are skipped, not made up.
    EXPECT_EQ(deadline_next_after(a, 1'100, 1'550), 1'600u);
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Near the top of the range the next grid time does not fit in 64 bits, so the result stops at
    // the maximum instead of wrapping round to a small value.
    EXPECT_EQ(deadline_next_after(a, max, 0), max);
    EXPECT_EQ(deadline_first_at_or_after(a, max - 5), max);
}

}  // namespace vyn::store::deadline_anchor_test
