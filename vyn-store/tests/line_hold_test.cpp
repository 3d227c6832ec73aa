#include <gtest/gtest.h>

#include <filesystem>

#include "vyn/store/line_hold.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;

// The holds of a home are read in one go, each with what holds it; a mark is
// left once, taken away, and a name that is no plain file name of the folder
// is never used.
TEST(LineHold, TheHomesHoldsAreReadTogetherAndEachNamesWhatHoldsIt) {
    testing::ScratchDir home;
    EXPECT_TRUE(line_holds_in(home.path()).empty()) << "no folder: nothing held";
    line_hold_mark(home.path(), "e1", 100);
    line_hold_mark(home.path(), "e2", 200, LineHold::LeftByLane);
    line_hold_mark(home.path(), "e1", 300);
    for (const auto* bad : {"", ".e", "a/b", "..", "../e"})
        line_hold_mark(home.path(), bad, 1);
    const auto holds = line_holds_in(home.path());
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds.at("e1").since_ms, 100) << "a second mark moved the hold's start";
    EXPECT_EQ(holds.at("e1").by, LineHold::Person);
    EXPECT_EQ(holds.at("e2").by, LineHold::LeftByLane);
    EXPECT_EQ(fs::status(line_holds_dir_in(home.path())).permissions() & fs::perms::all, fs::perms::owner_all);
    line_hold_clear(home.path(), "e1");
    EXPECT_FALSE(line_hold_read(home.path(), "e1"));
    EXPECT_TRUE(line_hold_read(home.path(), "e2"));
}

// A link at the folder's name, to a folder outside the home, is neither
// written through nor read: nothing outside changes, nothing is held.
TEST(LineHold, ALinkAtTheFoldersNameIsNeverFollowed) {
    testing::ScratchDir home;
    testing::ScratchDir outside;
    ASSERT_TRUE(sys::write_file(outside.path() / "e1", "5", 0600));
    fs::create_directory_symlink(outside.path(), line_holds_dir_in(home.path()));
    line_hold_mark(home.path(), "e2", 100);
    line_hold_clear(home.path(), "e1");
    EXPECT_TRUE(fs::exists(outside.path() / "e1"));
    EXPECT_FALSE(fs::exists(outside.path() / "e2"));
    EXPECT_TRUE(line_holds_in(home.path()).empty());
    EXPECT_FALSE(line_hold_read(home.path(), "e1"));
}

}  // namespace
}  // namespace vyn::store
