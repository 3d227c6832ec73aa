#include "vyn/store/perch_census.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "store_test_support.hpp"
#include "vyn/sys/file_lock.hpp"

namespace vyn::store {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

void file(const Path& path, const std::string& text = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// id → (depth, verdict name), for compact expectations.
std::map<std::string, std::pair<std::uint64_t, std::string>> verdicts(const PerchCensus& census) {
    std::map<std::string, std::pair<std::uint64_t, std::string>> out;
    for (const auto& e : census.entries)
        out[e.id] = {e.depth, std::string(verdict_name(e.verdict))};
    return out;
}

TEST(PerchCensus, VerdictsOfSingleDirectories) {
    TempDir root;
    const auto r = root.path();
    fs::create_directories(r / "empty");
    file(r / "residue" / ".idle");
    file(r / "residue" / "agent.log", "x");
    file(r / "spool" / ".idle");
    file(r / "spool" / "deep" / "spool.db-wal");
    file(r / "record" / "info.json", "{}");
    file(r / "record" / "nested" / "record-w1" / ".idle");
    file(r / "corrupt" / "info.json", "{\"id\":");
    file(r / "deeprecord" / "sub" / "info.json", "{}");
    file(r / "linked" / "x");
    fs::create_directory_symlink("/", r / "linked" / "escape");
    file(r / "unlocked" / ".info.lock");
    file(r / "unlocked" / "log");
    fs::create_directory_symlink(r / "record", r / "top-link");  // never classified

    auto census = perch_census_run(r, false);
    ASSERT_TRUE(census.tree_readable);
    const std::map<std::string, std::pair<std::uint64_t, std::string>> expected = {
        {"corrupt", {0, "OCCUPIED-CORRUPT-RECORD"}},
        {"deeprecord", {0, "OCCUPIED-RECORD"}},
        {"empty", {0, "RESIDUE-EMPTY"}},
        {"linked", {0, "OCCUPIED-REPARSE-POINT"}},
        {"record", {0, "OCCUPIED-RECORD"}},
        {"residue", {0, "RESIDUE-REAPABLE"}},
        {"spool", {0, "RESIDUE-WITH-SPOOL"}},
        {"unlocked", {0, "RESIDUE-REAPABLE"}},
    };
    EXPECT_EQ(verdicts(census), expected);
    // Entries at the root come in path order; a parsed record hides its nested children.
    EXPECT_EQ(census.entries.front().id, "corrupt");
    EXPECT_EQ(perch_census_count(census, PerchVerdict::ResidueReapable), 2u);
    EXPECT_EQ(perch_census_occupied(census).size(), 4u);
    EXPECT_TRUE(perch_census_removed(census).empty());
    EXPECT_TRUE(fs::exists(r / "residue"));  // a report changes nothing
}

TEST(PerchCensus, ChildrenHoldAndShieldTheirParents) {
    TempDir root;
    const auto r = root.path();
    file(r / "held" / "log");
    file(r / "held" / "nested" / "held-w1" / "info.json", "{}");
    file(r / "mail" / "spool.db");
    file(r / "mail" / "nested" / "mail-w1" / "log");
    file(r / "both" / "log");
    file(r / "both" / "nested" / "both-w1" / "log");
    file(r / "both" / "shells" / "sh-1" / "log");
    auto census = perch_census_run(r, false);
    const std::map<std::string, std::pair<std::uint64_t, std::string>> expected = {
        {"held", {0, "OCCUPIED-CHILD-HELD"}}, {"held-w1", {1, "OCCUPIED-RECORD"}},
        {"mail", {0, "RESIDUE-WITH-SPOOL"}},  {"mail-w1", {1, "SHIELDED-BY-REFUSED-PARENT"}},
        {"both", {0, "RESIDUE-REAPABLE"}},    {"both-w1", {1, "RESIDUE-REAPABLE"}},
        {"sh-1", {1, "RESIDUE-REAPABLE"}},
    };
    EXPECT_EQ(verdicts(census), expected);
    // Post-order: both's children come right before both.
    std::vector<std::string> order;
    for (const auto& e : census.entries)
        order.push_back(e.id);
    EXPECT_EQ(order,
              (std::vector<std::string>{"both-w1", "sh-1", "both", "held-w1", "held", "mail-w1", "mail"}));

    census = perch_census_run(r, true);
    EXPECT_TRUE(census.failures.empty());
    std::vector<std::string> removed;
    for (const auto* e : perch_census_removed(census))
        removed.push_back(e->id);
    EXPECT_EQ(removed, (std::vector<std::string>{"both-w1", "sh-1", "both"}));
    EXPECT_FALSE(fs::exists(r / "both"));
    EXPECT_TRUE(fs::exists(r / "mail" / "nested" / "mail-w1"));
    EXPECT_TRUE(fs::exists(r / "held"));
}

TEST(PerchCensus, AHeldLockRefusesTheDirectory) {
    TempDir root;
    file(root / "busy" / "log");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto lock = sys::FileLock::acquire(root / "busy" / ".info.lock");
        char c = lock ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto census = perch_census_run(root.path(), true);
    ASSERT_EQ(census.entries.size(), 1u);
    EXPECT_EQ(verdict_name(census.entries[0].verdict), "OCCUPIED-WRITE-IN-FLIGHT");
    EXPECT_TRUE(fs::exists(root / "busy" / "log"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    census = perch_census_run(root.path(), false);
    EXPECT_EQ(verdict_name(census.entries[0].verdict), "RESIDUE-REAPABLE");
}

TEST(PerchCensus, RemovalNeverFollowsALinkAndAnUnreadableRootIsReported) {
    TempDir root, outside;
    file(outside / "keep");
    auto census = perch_census_run(root / "missing", true);
    EXPECT_FALSE(census.tree_readable);
    EXPECT_TRUE(census.entries.empty());
    EXPECT_TRUE(census.failures.empty());

    // Linked below "nested": the link is not classified and the parent refuses.
    file(root / "p" / "log");
    fs::create_directories(root / "p" / "nested");
    fs::create_directory_symlink(outside.path(), root / "p" / "nested" / "p-w1");
    census = perch_census_run(root.path(), true);
    ASSERT_EQ(census.entries.size(), 1u);
    EXPECT_EQ(census.entries[0].removed, true);  // the link itself goes with the parent
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(PerchCensus, RemedyTexts) {
    EXPECT_EQ(verdict_remedy(PerchVerdict::ResidueReapable), std::nullopt);
    EXPECT_NE(verdict_remedy(PerchVerdict::ResidueWithSpool)->find("vyn spool-audit"),
              std::string_view::npos);
    EXPECT_EQ(
        *verdict_remedy(PerchVerdict::ResidueEmpty),
        "empty, and an empty dir is also what a bringup owns mid-create — remove it by hand only when no "
        "endpoint of that id is starting");
}

}  // namespace
}  // namespace vyn::store
