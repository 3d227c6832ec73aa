/*
 * Runs the staged file swap on real directories: a plan compares a staging tree with a live tree,
 * and executing it creates or replaces the live files that differ. The fixture gives each test
 * both trees under one temporary base, plus helpers to write, read and list files. The tests plan
 * first and then execute, and some replace the rename step with a function that fails at a chosen
 * moment, so that the rollback runs. After a swap or a rollback the live directory is listed,
 * because a leftover .new or .old sibling would show up there.
 */
#include "vyn/store/crc_swap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyn/testing/fixtures.hpp"

namespace vyn::store {
namespace {

namespace fs = std::filesystem;

class CrcSwap : public ::testing::Test {
  protected:
    // Both trees have to exist up front: some tests fill only one of them, and a symlink is
    // created straight in the staging tree, which does not create parent directories.
    void SetUp() override {
        fs::create_directories(stage());
        fs::create_directories(live());
    }
    Path stage() const { return base_ / "crc-stage"; }
    Path live() const { return base_ / "live"; }
    static void put(const Path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string get(const Path& p) { return test_support::read_file(p); }
    // Two live targets, each with a staged replacement.
    SwapPlan plan_two_replacements() {
        put(live() / "one", "old1");
        put(live() / "two", "old2");
        put(stage() / "one", "new1");
        put(stage() / "two", "new2");
        auto plan = crc_swap_plan(stage(), live());
        // ASSERT macros need a function returning void, so a failed plan is thrown instead, and
        // gtest reports the exception as a failure of the running test.
        if (!plan) throw std::runtime_error(plan.error().text());
        return std::move(*plan);
    }
    std::vector<std::string> names_in(const Path& dir) const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared. Only direct entries are listed, not those of subdirectories.
        std::sort(out.begin(), out.end());
        return out;
    }
    test_support::TempDir dir_;
    // Initialised from dir_, so it must stay declared after it: members are built in declaration
    // order.
    const Path base_ = dir_.path;
};

TEST_F(CrcSwap, PlansOnlyWhatDiffersInComponentOrder) {
    put(stage() / "same", "1");
    put(live() / "same", "1");
    put(stage() / "a-b", "new");
    put(stage() / "a" / "b", "new");
    put(live() / "a" / "b", "old");
    put(live() / "only-live", "keep");
    auto plan = crc_swap_plan(stage(), live());
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_EQ(plan->size(), 2u);
    // Paths compare component by component, so "a" / "b" comes before "a-b" because "a" is less
    // than "a-b". Compared as plain strings the order would flip, since '-' sorts before '/'.
    EXPECT_EQ((*plan)[0].rel, Path("a") / "b");
    EXPECT_EQ((*plan)[1].rel, Path("a-b"));
    EXPECT_EQ((*plan)[1].dst, live() / "a-b");

    ASSERT_TRUE(crc_swap_execute(*plan));
    EXPECT_EQ(get(live() / "a" / "b"), "new");
    EXPECT_EQ(get(live() / "a-b"), "new");
    // A file that exists only in the live tree is neither planned nor deleted.
    EXPECT_EQ(get(live() / "only-live"), "keep");
    EXPECT_EQ(names_in(live()), (std::vector<std::string>{"a", "a-b", "only-live", "same"}));
    EXPECT_EQ(names_in(live() / "a"), std::vector<std::string>{"b"});

    // Planning again after the swap finds no difference, so a repeated run has nothing to do.
    auto again = crc_swap_plan(stage(), live());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST_F(CrcSwap, MissingTargetsGetTheirDirectoriesAndKeepTheMode) {
    put(stage() / "bin" / "tool", "#!/bin/sh\n");
    fs::permissions(stage() / "bin" / "tool", fs::perms(0755));
    auto plan = crc_swap_plan(stage(), live());
    ASSERT_TRUE(plan);
    ASSERT_TRUE(crc_swap_execute(*plan));
    EXPECT_EQ(get(live() / "bin" / "tool"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(live() / "bin" / "tool").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
}

TEST_F(CrcSwap, OldSiblingsArePurgedAndNumbered) {
    const Path dst = live() / "prog";
    put(dst, "old");
    put(live() / "prog.old-junk", "stale");
    // A sibling with some other suffix does not occupy the plain .old name. Once prog.old and
    // prog.old-1 both exist, the next free name is prog.old-2.
    EXPECT_EQ(crc_swap_free_old_path(dst), live() / "prog.old");
    put(live() / "prog.old", "x");
    put(live() / "prog.old-1", "x");
    EXPECT_EQ(crc_swap_free_old_path(dst), live() / "prog.old-2");
    EXPECT_EQ(crc_swap_new_path(dst), live() / "prog.new");

    put(stage() / "prog", "new");
    auto plan = crc_swap_plan(stage(), live());
    ASSERT_TRUE(plan);
    ASSERT_TRUE(crc_swap_execute(*plan));
    // Executing the swap clears prog.old, prog.old-1 and prog.old-junk as well as its own
    // temporary names.
    EXPECT_EQ(names_in(live()), std::vector<std::string>{"prog"});
    EXPECT_EQ(get(dst), "new");
}

TEST_F(CrcSwap, AFailedCommitRestoresEveryTarget) {
    SwapPlan plan = plan_two_replacements();
    int commits = 0;
    RenameOp failing = [&](const Path& from, const Path& to) -> store::IoResult<void> {
        // Matches only the rename from the .new name to the final one, and the counter is last in
        // the condition so that other renames are not counted. Failing the second commit means
        // "one" is already replaced and has to be put back from its displaced original.
        if (from.extension() == ".new" && to.extension() != ".new" && ++commits == 2)
            return std::unexpected(store::IoError::system(std::make_error_code(std::errc::io_error)));
        fs::rename(from, to);
        return {};
    };
    auto r = crc_swap(plan, failing);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(std::errc::io_error));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The system's own error text follows the prefix and varies by platform.
    EXPECT_EQ(r.error().text().rfind("crc_swap commit new: " + (live() / "two.new").string() + " -> " +
                                         (live() / "two").string() + ": ",
                                     0),
              0u)
        << r.error().text();
    EXPECT_EQ(get(live() / "one"), "old1");
    EXPECT_EQ(get(live() / "two"), "old2");
    EXPECT_EQ(names_in(live()), (std::vector<std::string>{"one", "two"}));
}

TEST_F(CrcSwap, AFailedDisplaceRollsBackToo) {
    SwapPlan plan = plan_two_replacements();
    RenameOp failing = [&](const Path& from, const Path& to) -> store::IoResult<void> {
        // Refuses only the move of "two" to its .old name. All other renames are real, including
        // those that undo work already done on "one".
        if (from == live() / "two" && to.extension() == ".old")
            return std::unexpected(
                store::IoError::system(std::make_error_code(std::errc::permission_denied)));
        fs::rename(from, to);
        return {};
    };
    auto r = crc_swap(plan, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("crc_swap displace original: ", 0), 0u) << r.error().text();
    EXPECT_EQ(get(live() / "one"), "old1");
    EXPECT_EQ(names_in(live()), (std::vector<std::string>{"one", "two"}));
}

TEST_F(CrcSwap, LinksAreRefusedOnBothSides) {
    put(base_ / "secret", "s");
    fs::create_symlink(base_ / "secret", stage() / "link");
    auto plan = crc_swap_plan(stage(), live());
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().text().find("symbolic link"), std::string::npos);

    // The staged link goes first, so that the second refusal can come only from the link in the
    // live tree.
    fs::remove(stage() / "link");
    fs::create_directories(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", live() / "dir");
    put(stage() / "dir" / "file", "x");
    plan = crc_swap_plan(stage(), live());
    ASSERT_FALSE(plan);
    // Writing to live/dir/file would land in this outside directory, so it must still be empty
    // after the refused plan.
    EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}

TEST_F(CrcSwap, StagingFailureLeavesTargetsUntouched) {
    put(live() / "t", "old");
    // Built by hand because the planner lists only files it finds in staging. The source does not
    // exist, so the failure comes in the staging step, before the target is moved aside.
    SwapPlan plan{{Path("t"), stage() / "missing", live() / "t"}};
    auto r = crc_swap_execute(plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("crc_swap stage new: ", 0), 0u);
    EXPECT_EQ(get(live() / "t"), "old");
}

}  // namespace
}  // namespace vyn::store
