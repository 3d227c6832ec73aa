/*
 * Drives the lists of recently used homes on real temporary directories, recording through
 * record_recent_home_in and checking both the raw file text and what the readers give back. One
 * list is the file recent_home; each project with a usable key also has its own under
 * recent_home_projects, named by recent_project_key. The tests fix the order, the bound, the
 * merging of the two lists and the shape of the keys.
 */
#include "vyn/store/recent_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store_test_support.hpp"

namespace vyn::store {
namespace {

using testing::slurp;
using testing::TempDir;
using List = std::vector<std::string>;

TEST(RecentHome, RecordsTrimmedNamesNewestFirst) {
    TempDir home;
    record_recent_home_in(home.path(), std::nullopt, "  alpha  ");
    EXPECT_EQ(slurp(home / "recent_home"), "alpha");
    record_recent_home_in(home.path(), std::nullopt, "   ");
    EXPECT_EQ(slurp(home / "recent_home"), "alpha");
    record_recent_home_in(home.path(), std::nullopt, "beta");
    record_recent_home_in(home.path(), std::nullopt, "alpha");
    EXPECT_EQ(slurp(home / "recent_home"), "alpha\nbeta");
    EXPECT_FALSE(std::filesystem::exists(home / "recent_home_projects"));

    // The list already holds alpha and beta, so 19 distinct names pass through it. With n16 in
    // front and n1 at the back 16 are left: alpha, beta and n0 have fallen off the old end.
    for (int i = 0; i < 17; ++i)
        record_recent_home_in(home.path(), std::nullopt, "n" + std::to_string(i));
    auto list = read_recent_list(home / "recent_home");
    ASSERT_EQ(list.size(), RECENT_LIMIT);
    EXPECT_EQ(list.front(), "n16");
    EXPECT_EQ(list.back(), "n1");
}

TEST(RecentHome, ReadsTrimmedNonEmptyLinesAndPutsTheProjectFirst) {
    TempDir home;
    EXPECT_TRUE(recent_homes_in(home / "missing", "p").empty());
    std::ofstream(home / "recent_home") << "  alpha \n\n\tdelta\n";
    EXPECT_EQ(read_recent_list(home / "recent_home"), (List{"alpha", "delta"}));
    std::filesystem::create_directories(home / "recent_home_projects");
    std::ofstream(home / "recent_home_projects" / "my-app") << "gamma\nalpha";
    // alpha stands in both files but is listed once, at its place in the project's list, so the
    // shared list adds only delta.
    EXPECT_EQ(recent_homes_in(home.path(), "My App"), (List{"gamma", "alpha", "delta"}));
    EXPECT_EQ(recent_homes_in(home.path(), std::nullopt), (List{"alpha", "delta"}));

    record_recent_home_in(home.path(), "My App", "omega");
    EXPECT_EQ(slurp(home / "recent_home_projects" / "my-app"), "omega\ngamma\nalpha");
}

TEST(RecentHome, ProjectKeysAreOneSafeSegment) {
    struct Case {
        const char* project;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {"my-app", "my-app"}, {"/home/u/Proj X", "home-u-proj-x"},
        {"../../etc", "etc"}, {"..", std::nullopt},
        {"", std::nullopt},   {"caf\xC3\xA9", "caf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recent_project_key(c.project), c.key) << c.project;
    EXPECT_EQ(recent_project_key(std::string(300, 'a'))->size(), 128u);

    TempDir home;
    // A project without a key does not lose the name: it still goes to the shared list, and no
    // project file appears.
    record_recent_home_in(home.path(), "..", "alpha");
    EXPECT_EQ(read_recent_list(home / "recent_home"), List{"alpha"});
    EXPECT_TRUE(!std::filesystem::exists(home / "recent_home_projects") ||
                std::filesystem::is_empty(home / "recent_home_projects"));
}

}  // namespace
}  // namespace vyn::store
