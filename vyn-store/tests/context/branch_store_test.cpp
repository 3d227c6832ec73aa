// The branch store over a real git: creation, seeds, bundles between two
// repositories and the start-up lock sweep.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "context_test_support.hpp"

namespace vyn::store {
namespace {

using testing::commits_on;
using testing::file_text;
using testing::put_file;
using testing::repo_git;
using testing::TempDir;

TEST(BranchStore, OpenCreatesAConfiguredBareRepositoryEvenWhenRacing) {
    TempDir tmp;
    // The parent "deep" is missing as well, so each racing open may find that it has to be
    // created.
    const Path repo = tmp.path() / "deep/.seed.git";
    std::vector<std::thread> openers;
    // The elements are int because the threads write them without a lock: neighbouring ints are
    // separate objects, whereas std::vector<bool> packs its elements into shared words and the
    // writes would race.
    std::vector<int> ok(4, 0);
    for (int i = 0; i < 4; ++i)
        openers.emplace_back([&, i] { ok[static_cast<std::size_t>(i)] = branch_store_open(repo).has_value(); });
    for (auto& t : openers)
        t.join();
    EXPECT_EQ(ok, std::vector<int>(4, 1));
    // The handle is built from the path alone, so the checks below see the configuration the
    // racing openers left, without another open to repair it.
    const BranchStore store{repo};
    EXPECT_EQ(repo_git(store, {"rev-parse", "--is-bare-repository"}), "true");
    EXPECT_EQ(repo_git(store, {"config", "--get", "core.autocrlf"}), "false");
    EXPECT_EQ(repo_git(store, {"config", "--get", "worktree.useRelativePaths"}), "true");
}

TEST(BranchStore, AWorktreeNeededByManyAtOnceIsMadeOnceForAll) {
    TempDir tmp;
    const BranchStore store = branch_store_open(tmp.path() / "r.git").value();
    const Path wt = tmp.path() / "agents/bob";
    std::vector<std::thread> makers;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed. A slot left empty means success.
    std::vector<std::string> errors(6);
    for (std::size_t i = 0; i < errors.size(); ++i)
        makers.emplace_back([&, i] {
            if (auto made = branch_store_ensure_worktree(store, "a-bob", wt); !made) errors[i] = made.error().text();
        });
    for (auto& t : makers)
        t.join();
    EXPECT_EQ(errors, std::vector<std::string>(errors.size()));
    // A single commit shows that the six callers seeded the branch once between them.
    EXPECT_EQ(commits_on(store, "a-bob"), 1u);
    put_file(wt / "f.md", "f");
    EXPECT_TRUE(branch_store_commit_worktree(store, wt, {}, "f").value());
}

// `git worktree add` writes the worktree's .git before it checks the files
// out: a caller that took the .git for a finished worktree wrote its edit
// under a checkout still running, which then put the branch's copy over it
// and the commit after found nothing to commit.
TEST(BranchStore, AWorktreeStillBeingCheckedOutIsNotHandedToAWriter) {
    TempDir tmp;
    const BranchStore store = branch_store_open(tmp.path() / "r.git").value();
    const Path seed = tmp.path() / "agents/seed";
    ASSERT_TRUE(branch_store_ensure_worktree(store, "a-seed", seed));
    // Files enough that the checkout takes a while, and the edited one last.
    for (int i = 0; i < 3000; ++i) put_file(seed / fmt::format("f{:04}.md", i), "filler");
    // This name sorts after f0000.md to f2999.md, so the checkout reaches it last and an edit made
    // too early would be overwritten.
    put_file(seed / "zz.md", "the branch's copy");
    const auto tip = branch_store_commit_worktree(store, seed, {}, "fill").value();
    ASSERT_TRUE(tip);
    for (int round = 0; round < 3; ++round) {
        const std::string branch = fmt::format("a-copy{}", round);
        ASSERT_TRUE(branch_store_create_branch_at(store, branch, *tip));
        const Path wt = tmp.path() / "agents" / branch;
        std::string maker_error;
        std::thread maker([&] {
            if (auto made = branch_store_ensure_worktree(store, branch, wt); !made) maker_error = made.error().text();
        });
        // The wait ends as soon as .git appears, which puts the next call in the middle of the
        // maker's checkout.
        while (!std::filesystem::exists(std::filesystem::symlink_status(wt / ".git")))
            std::this_thread::yield();
        auto ensured = branch_store_ensure_worktree(store, branch, wt);
        // The edit is made before the join on purpose: had the call returned early, the checkout
        // still running would replace it with the branch's copy.
        if (ensured) put_file(wt / "zz.md", "the writer's edit");
        // The join comes before the ASSERT, because a failed ASSERT returns from the test and
        // destroying a joinable thread ends the process. It also makes maker_error ready to read.
        maker.join();
        ASSERT_TRUE(ensured) << ensured.error().text();
        EXPECT_EQ(maker_error, "");
        EXPECT_EQ(file_text(wt / "zz.md"), "the writer's edit") << "round " << round;
        EXPECT_EQ(file_text(wt / "f2999.md"), "filler");
    }
}

TEST(BranchStore, SeedBranchesAndWorktrees) {
    TempDir tmp;
    const BranchStore store = branch_store_open(tmp.path() / "r.git").value();
    ASSERT_TRUE(branch_store_ensure_branch(store, "a-x"));
    // The repeat must succeed and add nothing, which the count of one commit confirms.
    ASSERT_TRUE(branch_store_ensure_branch(store, "a-x"));
    EXPECT_EQ(commits_on(store, "a-x"), 1u);
    // The format prints subject, parents and tree; nothing between the first two bars means the
    // seed is a root commit.
    EXPECT_EQ(repo_git(store, {"log", "-1", "--format=%s|%P|%T", "a-x"}),
              "seed a-x||4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    EXPECT_EQ(branch_store_branch_tip(store, "a-x").value(), repo_git(store, {"rev-parse", "a-x"}));
    // An unknown branch is a successful answer that holds no tip, not an error.
    EXPECT_FALSE(branch_store_branch_tip(store, "a-none").value());

    // A path that already holds a .git entry is left alone, whatever it holds.
    const Path wt = tmp.path() / "wt";
    put_file(wt / ".git", "not a worktree");
    ASSERT_TRUE(branch_store_ensure_worktree(store, "a-y", wt));
    // The existing .git entry ends the call before the branch is made, so a-y must not appear in
    // the repository either.
    EXPECT_FALSE(branch_store_has_branch(store, "a-y").value());

    const Path real = tmp.path() / "agents/x";
    ASSERT_TRUE(branch_store_ensure_worktree(store, "a-x", real));
    // A worktree without changes gives success with no commit id, which callers have to tell apart
    // from a failure.
    EXPECT_FALSE(branch_store_commit_worktree(store, real, {}, "nothing").value());
    put_file(real / "f.md", "f");
    const auto made = branch_store_commit_worktree(store, real, {}, "f").value();
    ASSERT_TRUE(made);
    EXPECT_TRUE(branch_store_commit_exists(store, *made).value());
    EXPECT_FALSE(branch_store_commit_exists(store, std::string(40, '0')).value());
    // The history is the seed followed by "f", so a-x~1 is the seed and ancestry holds in one
    // direction only.
    EXPECT_TRUE(branch_store_is_ancestor(store, "a-x~1", "a-x").value());
    EXPECT_FALSE(branch_store_is_ancestor(store, "a-x", "a-x~1").value());
    EXPECT_EQ(branch_store_list_branches(store).value(), (std::vector<std::string>{"a-x"}));
    const auto tips = branch_store_branch_tips(store).value();
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0], std::make_pair(std::string("a-x"), *made));
}

TEST(BranchStore, BundlesCarryWhatThePeerLacksIntoTheSyncNamespace) {
    TempDir tmp;
    const BranchStore sender = branch_store_open(tmp.path() / "s.git").value();
    const BranchStore receiver = branch_store_open(tmp.path() / "r.git").value();
    const Path wt = tmp.path() / "s-wt";
    ASSERT_TRUE(branch_store_ensure_worktree(sender, "a-x", wt));
    put_file(wt / "one.md", "1");
    const std::string first = *branch_store_commit_worktree(sender, wt, {}, "one").value();
    ASSERT_TRUE(branch_store_ensure_branch(sender, "p-q"));
    const Path bundle = tmp.path() / "b.bundle";

    // Up to date: nothing included, no file.
    EXPECT_TRUE(branch_store_create_bundle(sender, bundle, {{"a-x", first}, {"a-missing", std::nullopt}})
                    .value()
                    .empty());
    // Each request pairs a branch with the tip the peer has, or nullopt for none. Here a-x already
    // matches its tip and a-missing does not exist in the sender, so neither gives anything to
    // send.
    EXPECT_FALSE(std::filesystem::exists(bundle));

    // An unknown peer tip sends the whole branch; the import lists only
    // refs/heads branches and never moves refs/heads.
    const auto included =
        branch_store_create_bundle(sender, bundle, {{"a-x", std::string(40, 'f')}, {"p-q", std::nullopt}}).value();
    EXPECT_EQ(included, (std::vector<std::string>{"a-x", "p-q"}));
    const auto imported = branch_store_import_bundle(receiver, bundle).value();
    EXPECT_EQ(imported, (std::map<std::string, std::string>{{"a-x", first},
                                                            {"p-q", *branch_store_branch_tip(sender, "p-q").value()}}));
    // Imported tips are kept under refs/vyn-sync, apart from the receiver's own branches, so an
    // import cannot overwrite local work.
    EXPECT_EQ(repo_git(receiver, {"rev-parse", "refs/vyn-sync/a-x"}), first);
    EXPECT_FALSE(branch_store_has_branch(receiver, "a-x").value());

    // A known peer tip leaves out what the peer has: the bundle needs it.
    put_file(wt / "two.md", "2");
    const std::string second = *branch_store_commit_worktree(sender, wt, {}, "two").value();
    // Without the old file, whatever is verified and imported next can only come from the second
    // create call.
    std::filesystem::remove(bundle);
    ASSERT_EQ(branch_store_create_bundle(sender, bundle, {{"a-x", first}}).value(),
              (std::vector<std::string>{"a-x"}));
    // Git's verify output uses "requires" when a bundle depends on commits it does not contain,
    // here the peer's tip in first.
    EXPECT_NE(repo_git(sender, {"bundle", "verify", bundle.string()}).find("requires"), std::string::npos);
    // This works because the earlier import left first in the receiver, which supplies the commit
    // the smaller bundle builds on.
    EXPECT_EQ(branch_store_import_bundle(receiver, bundle).value().at("a-x"), second);
}

TEST(BranchStore, SweepRemovesOnlyOldEmptyLocks) {
    TempDir tmp;
    const Path repo = tmp.path() / "r.git";
    ASSERT_TRUE(branch_store_open(repo));
    // The age is set after put_file in each case, since writing the file would renew its
    // modification time.
    const auto aged = [](const Path& p, std::chrono::seconds age) {
        std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
    };
    put_file(repo / "index.lock", "");
    aged(repo / "index.lock", std::chrono::seconds(61));
    put_file(repo / "worktrees/a/index.lock", "busy");
    aged(repo / "worktrees/a/index.lock", std::chrono::seconds(600));
    put_file(repo / "worktrees/b/index.lock", "");
    aged(repo / "worktrees/b/index.lock", std::chrono::seconds(30));
    put_file(repo / "worktrees/c/index.lock", "");
    aged(repo / "worktrees/c/index.lock", std::chrono::seconds(3600));

    // With a limit of 60 s, the empty locks aged 61 s and 3600 s go. The lock in a is 600 s old
    // but has content, and the one in b is empty but only 30 s old, so both stay.
    auto removed = sweep_stale_git_locks(repo, std::chrono::seconds(60));
    // Sorting keeps the comparison independent of the order in which the sweep finds the files.
    std::ranges::sort(removed);
    EXPECT_EQ(removed, (std::vector<Path>{repo / "index.lock", repo / "worktrees/c/index.lock"}));
    EXPECT_TRUE(std::filesystem::exists(repo / "worktrees/a/index.lock"));
    EXPECT_TRUE(std::filesystem::exists(repo / "worktrees/b/index.lock"));
}

// A lock that cannot be taken and a denied permission both count as contention; an invalid key is
// a plain error.
TEST(BranchStore, ConfigContentionWords) {
    EXPECT_TRUE(git_config_contended("error: could not lock config file x: File exists"));
    EXPECT_TRUE(git_config_contended("fatal: Permission Denied"));
    EXPECT_FALSE(git_config_contended("error: invalid key: x"));
}

}  // namespace
}  // namespace vyn::store
