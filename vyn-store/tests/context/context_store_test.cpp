// The context store over a real git in a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context_test_support.hpp"
#include "vyn/store/project/invalidations.hpp"

namespace vyn::store {
namespace {

using testing::commits_on;
using testing::file_text;
using testing::last_subject;
using testing::put_file;
using testing::repo_git;
using testing::TempDir;

// Runs the context store against a real git repository in a temporary directory, fresh for each
// test. An agent's files live in a worktree under agents/<id> on branch a-<id>; a project's live
// under projects/<name> on branch p-<name>, with one folder per agent. Tests write files into
// those worktrees, commit through the store, then compare the branch, the directory tree and the
// drained invalidation records. Draining consumes the records, so a test that checks one operation
// drains first to discard what its setup left. The members build on each other in declaration
// order: tmp, home, root, store.
class ContextStoreTest : public ::testing::Test {
  protected:
    TempDir tmp;
    // The parent of the store's root, not the root itself: the store is given just the root, yet
    // its invalidation records are read from under this directory.
    Path home = tmp.path() / "home";
    Path root = home / "tracked";
    ContextStore store = context_store_open(root).value();

    // An agent with a committed branch holding `files`.
    void agent_with(std::string_view id, const std::vector<std::pair<std::string, std::string>>& files) {
        // Asking for the role path creates the agent's branch and worktree when they are missing,
        // so the files below have a checkout to land in.
        const Path role = context_live_role_path(store, id).value();
        for (const auto& [rel, text] : files)
            put_file(role.parent_path() / rel, text);
        // The value tells whether a commit was made, so the files must differ from what the branch
        // already holds. A fatal assertion here returns from this helper and not from the calling
        // test.
        ASSERT_TRUE(context_commit_agent(store, id, "setup").value());
    }
    // A project worktree holding `id`'s project context.
    void project_with(std::string_view project, std::string_view id, const std::string& text) {
        // The path call also makes the agent's folder in the project. Calling this again with
        // another id adds a second folder to the same project branch.
        put_file(context_project_context_path(store, project, id).value(), text);
        ASSERT_TRUE(context_commit_project(store, project, "setup").value());
    }
    bool has_branch(const std::string& name) { return branch_store_has_branch(store.branches, name).value(); }
    // What the records left since the last drain ask for (their listing order is the file system's).
    InvalSummary drained() { return projinval_summarize(projinval_drain(invalidations_dir_under(home))); }
    // Builds the expected summary: whether a global refresh is asked for, and which agents are
    // named. A project commit alone gives (true, {}), while whole-agent operations also name the
    // ids they touched.
    static InvalSummary asked(bool global, std::set<std::string> ids) {
        InvalSummary s;
        s.global = global;
        s.endpoint_ids = std::move(ids);
        return s;
    }
};

TEST_F(ContextStoreTest, BadIdsAreRefusedBeforeAnythingIsTouched) {
    // One character over the limit of 64, so an off-by-one in the length check shows up.
    const std::string long_id(65, 'x');
    // A colon, a path separator, a parent directory, an overlong id and an empty one: each could
    // break a branch name or leave the intended directory.
    for (const std::string& bad : std::vector<std::string>{"a:b", "a/b", "..", long_id, ""}) {
        SCOPED_TRACE(bad);
        const auto refused = [](const IoError& e) { return e.is(std::errc::invalid_argument); };
        EXPECT_TRUE(refused(context_live_role_path(store, bad).error()));
        EXPECT_TRUE(refused(context_live_context_path(store, bad).error()));
        // Calls with two ids get the bad one in either position, paired with a valid "ok", so
        // checking just one argument would not pass.
        EXPECT_TRUE(refused(context_project_context_path(store, bad, "ok").error()));
        EXPECT_TRUE(refused(context_project_context_path(store, "ok", bad).error()));
        EXPECT_TRUE(refused(context_commit_project(store, bad, "m").error()));
        EXPECT_TRUE(refused(context_fork_agent(store, bad, "ok").error()));
        EXPECT_TRUE(refused(context_fork_agent(store, "ok", bad).error()));
        EXPECT_TRUE(refused(context_rename_agent(store, "ok", bad).error()));
        EXPECT_TRUE(refused(context_remove_agent(store, bad).error()));
    }
    EXPECT_EQ(context_live_role_path(store, long_id).error().text(), "endpoint id too long (65 chars; max 64)");
    // Validation must come before the lazy creation of worktrees: neither top directory exists and
    // no branch was seeded, even though the path calls normally create both.
    EXPECT_FALSE(std::filesystem::exists(root / "agents"));
    EXPECT_FALSE(std::filesystem::exists(root / "projects"));
    EXPECT_EQ(repo_git(store.branches, {"for-each-ref", "refs/heads/"}), "");
    EXPECT_TRUE(inval_summary_is_empty(drained()));
}

TEST_F(ContextStoreTest, PathsMakeTheWorktreeOnceAndCommitsOnlyWhatChanged) {
    const Path role = context_live_role_path(store, "ana").value();
    EXPECT_EQ(role, root / "agents/ana/live-role.md");
    EXPECT_EQ(context_live_context_path(store, "ana").value(), live_context_file(root, "ana"));
    // Two path lookups came before this count, yet there is one commit: the second call reuses the
    // worktree. That seed commit has an empty tree, which gives the branch a tip before any file
    // exists.
    EXPECT_EQ(commits_on(store.branches, "a-ana"), 1u);
    EXPECT_EQ(last_subject(store.branches, "a-ana"), "seed a-ana");
    EXPECT_EQ(repo_git(store.branches, {"ls-tree", "-r", "a-ana"}), "");

    put_file(role, "role");
    const auto first = context_commit_agent(store, "ana", "role set").value();
    // The result holds the new commit id, or is empty when the worktree matched the branch. An
    // empty result is a success, which is why the repeat below can still call value().
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, repo_git(store.branches, {"rev-parse", "a-ana"}));
    EXPECT_FALSE(context_commit_agent(store, "ana", "again").value());
    // The seed and "role set" make two; the repeated commit added none.
    EXPECT_EQ(commits_on(store.branches, "a-ana"), 2u);

    // Project paths make the project's worktree and the agent's folder in it;
    // only a project commit tells the index writer.
    const Path pc = context_project_context_path(store, "proj", "ana").value();
    EXPECT_EQ(pc, root / "projects/proj/ana/project-context.md");
    EXPECT_TRUE(std::filesystem::is_directory(pc.parent_path()));
    // Neither the agent commit nor the creation of the project worktree has left a record so far.
    EXPECT_TRUE(inval_summary_is_empty(drained()));
    put_file(pc, "ctx");
    EXPECT_TRUE(context_commit_project(store, "proj", "ctx").value());
    EXPECT_FALSE(context_commit_project(store, "proj", "ctx").value());
    // A project commit asks for the global refresh and names no agent.
    EXPECT_EQ(drained(), asked(true, {}));
}

TEST_F(ContextStoreTest, ForkCopiesBranchAndProjectContextsOnce) {
    // The fork source holds a conflict copy besides its ordinary files, to show that the
    // .conflicts directory stays behind.
    agent_with("src", {{"live-role.md", "role"}, {"notes/plan.md", "plan"}, {".conflicts/x.md.1.md", "c"}});
    project_with("p1", "src", "p1 ctx");
    // This project has no folder for src, so the fork must pass over it.
    project_with("p2", "other", "not ours");
    (void)drained();

    ASSERT_TRUE(context_fork_agent(store, "src", "dst"));
    EXPECT_EQ(repo_git(store.branches, {"ls-tree", "-r", "--name-only", "a-dst"}), "live-role.md\nnotes/plan.md");
    EXPECT_EQ(last_subject(store.branches, "a-dst"), "fork of src (one-time copy)");
    // The destination starts with its own seed commit and gets all copied files in one more, so it
    // does not inherit the history of src.
    EXPECT_EQ(commits_on(store.branches, "a-dst"), 2u);
    EXPECT_EQ(file_text(root / "agents/dst/notes/plan.md"), "plan");
    EXPECT_EQ(file_text(project_context_file(root, "p1", "dst")), "p1 ctx");
    EXPECT_EQ(last_subject(store.branches, "p-p1"), "fork of src -> dst");
    EXPECT_FALSE(std::filesystem::exists(root / "projects/p2/dst"));
    // The source is unchanged by a fork, so just the new id is named; the global flag comes from
    // the commit in p1.
    EXPECT_EQ(drained(), asked(true, {"dst"}));

    // The copies are independent afterwards.
    put_file(root / "agents/src/notes/plan.md", "changed");
    EXPECT_EQ(file_text(root / "agents/dst/notes/plan.md"), "plan");

    // Onto an existing context: refused, nothing copied.
    agent_with("taken", {{"mine.md", "mine"}});
    // The taken branch is refused before any project is touched: p1 must not gain a folder for the
    // id even though src has one there.
    const auto refused = context_fork_agent(store, "src", "taken");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(std::errc::file_exists));
    EXPECT_EQ(refused.error().text(), "context branch already exists: a-taken");
    EXPECT_EQ(repo_git(store.branches, {"ls-tree", "-r", "--name-only", "a-taken"}), "mine.md");
    EXPECT_FALSE(std::filesystem::exists(root / "projects/p1/taken"));
}

TEST_F(ContextStoreTest, ForkOfAnAgentWithoutABranchCopiesProjectsOnly) {
    // Gives ghost a project folder without ever asking for its agent paths, so no branch a-ghost
    // exists.
    project_with("p1", "ghost", "g");
    ASSERT_TRUE(context_fork_agent(store, "ghost", "heir"));
    // A missing source branch is not an error, and no empty branch is seeded for the heir either.
    EXPECT_FALSE(has_branch("a-heir"));
    EXPECT_FALSE(std::filesystem::exists(root / "agents/heir"));
    EXPECT_EQ(file_text(project_context_file(root, "p1", "heir")), "g");
}

TEST_F(ContextStoreTest, ForkNeverCopiesThroughASymbolicLink) {
    // A project branch from a peer may check out a link to any file of this machine.
    put_file(tmp.path() / "secret", "private");
    // The call creates the folder projects/p1/src but not the file, which leaves the name free for
    // the link.
    const Path link = context_project_context_path(store, "p1", "src").value();
    std::filesystem::create_symlink(tmp.path() / "secret", link);
    ASSERT_TRUE(context_commit_project(store, "p1", "link").value());
    // And the agent's own branch may hold a link where a copied file would go.
    agent_with("src", {{"notes/a.md", "a"}});
    // The linked project context makes the whole fork fail; it is not skipped with a success
    // result.
    EXPECT_FALSE(context_fork_agent(store, "src", "dst"));
    // exists() follows links, so this would catch a copy of the link as well as a copy of the
    // private text.
    EXPECT_FALSE(std::filesystem::exists(project_context_file(root, "p1", "dst")));

    std::filesystem::create_directories(tmp.path() / "elsewhere");
    ASSERT_TRUE(context_live_role_path(store, "victim"));
    // With notes linked to a directory outside the root, a plain write to notes/a.md would create
    // elsewhere/a.md.
    std::filesystem::create_symlink(tmp.path() / "elsewhere", root / "agents/victim/notes");
    // The filter accepts every path, so only the link check can keep a file out. Unlike the fork
    // above, this call succeeds and leaves the file out of the returned list.
    const auto copied = context_copy_agent_files(store, "src", "victim", [](std::string_view) { return true; }, "m");
    ASSERT_TRUE(copied);
    EXPECT_TRUE(std::ranges::find(*copied, "notes/a.md") == copied->end());
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "elsewhere"));
}

TEST_F(ContextStoreTest, RenameMovesBranchWorktreeAndProjectFolders) {
    agent_with("old", {{"live-role.md", "role"}});
    project_with("p1", "old", "ctx");
    // Two projects, so that stopping after the first one would be noticed.
    project_with("p2", "old", "ctx2");
    (void)drained();

    ASSERT_TRUE(context_rename_agent(store, "old", "new"));
    EXPECT_FALSE(has_branch("a-old"));
    EXPECT_TRUE(has_branch("a-new"));
    EXPECT_FALSE(std::filesystem::exists(root / "agents/old"));
    EXPECT_EQ(file_text(root / "agents/new/live-role.md"), "role");
    // The moved worktree still works.
    put_file(root / "agents/new/live-context.md", "ctx");
    // Git records where each worktree lives, so moving the directory alone would break later
    // commits. This one proves that the record followed the move.
    EXPECT_TRUE(context_commit_agent(store, "new", "after rename").value());
    for (const std::string project : {"p1", "p2"}) {
        // Just the new folder is listed: the old one was moved in the branch, not copied.
        EXPECT_EQ(repo_git(store.branches, {"ls-tree", "-r", "--name-only", "p-" + project}),
                  "new/project-context.md");
        EXPECT_EQ(last_subject(store.branches, "p-" + project), "rename old -> new");
    }
    // Both ids are named, since what is known under the old one is as outdated as what is missing
    // under the new one. The agent commit above adds no record.
    EXPECT_EQ(drained(), asked(true, {"old", "new"}));

    // Onto a taken id: refused, nothing changed.
    agent_with("other", {{"x.md", "x"}});
    const auto refused = context_rename_agent(store, "new", "other");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "context branch already exists: a-other");
    // The refusal must come before the source is altered, so a-new is still there.
    EXPECT_TRUE(has_branch("a-new"));
}

TEST_F(ContextStoreTest, RenameWithoutWorktreeRenamesTheBranchOnly) {
    // Creates the branch directly in the branch store, which leaves it without a checkout.
    ASSERT_TRUE(branch_store_ensure_branch(store.branches, "a-bare"));
    ASSERT_TRUE(context_rename_agent(store, "bare", "moved"));
    EXPECT_TRUE(has_branch("a-moved"));
    // The rename must not check the branch out as a side effect.
    EXPECT_FALSE(std::filesystem::exists(root / "agents"));
}

TEST_F(ContextStoreTest, RemoveDropsBranchWorktreeAndEveryProjectFolder) {
    agent_with("gone", {{"live-role.md", "role"}});
    project_with("p1", "gone", "a");
    project_with("p1", "stay", "b");
    project_with("p2", "gone", "c");
    // Taken after the setup commits, so the later comparison counts just what the removal adds.
    const std::size_t p1_commits = commits_on(store.branches, "p-p1");
    (void)drained();

    ASSERT_TRUE(context_remove_agent(store, "gone"));
    EXPECT_FALSE(has_branch("a-gone"));
    EXPECT_FALSE(std::filesystem::exists(root / "agents/gone"));
    // Deleting a worktree's directory by hand leaves it registered in git, so the registration is
    // checked separately from the directory.
    EXPECT_EQ(repo_git(store.branches, {"worktree", "list", "--porcelain"}).find("agents/gone"), std::string::npos);
    EXPECT_EQ(repo_git(store.branches, {"ls-tree", "-r", "--name-only", "p-p1"}), "stay/project-context.md");
    // The project branch itself survives with an empty tree; were it deleted, the helper would
    // return a "git failed" text instead.
    EXPECT_EQ(repo_git(store.branches, {"ls-tree", "-r", "--name-only", "p-p2"}), "");
    EXPECT_EQ(commits_on(store.branches, "p-p1"), p1_commits + 1);
    EXPECT_EQ(last_subject(store.branches, "p-p2"), "remove gone (fork source deleted)");
    EXPECT_EQ(drained(), asked(true, {"gone"}));
    // Again: nothing left to remove, still no error.
    EXPECT_TRUE(context_remove_agent(store, "gone"));
}

TEST_F(ContextStoreTest, WithoutProjectsDirectoryEveryWholeAgentOperationWorks) {
    // No project path is requested in this test, so the projects directory is missing throughout.
    // Each operation must read that as "no projects" and must not create it.
    agent_with("a1", {{"live-role.md", "r"}});
    EXPECT_TRUE(context_fork_agent(store, "a1", "a2"));
    EXPECT_TRUE(context_rename_agent(store, "a2", "a3"));
    EXPECT_TRUE(context_remove_agent(store, "a3"));
    // Removing an id that never existed succeeds, just like a repeated removal.
    EXPECT_TRUE(context_remove_agent(store, "never-was"));
    EXPECT_FALSE(std::filesystem::exists(root / "projects"));
}

TEST_F(ContextStoreTest, ConflictCopiesAreKeptOnceAndListedByEntry) {
    const Path wt = context_live_role_path(store, "ana").value().parent_path();
    // A worktree without a .conflicts directory gives an empty list, not an error.
    EXPECT_TRUE(context_list_conflicts(wt).empty());
    const std::string content = "theirs";
    // The name is the flattened path, a short hash of the content and a final .md. Equal content
    // for the same path therefore gives the same name, which is how a repeat is recognised.
    const std::string name = "notes_plan.md." + content_short_hash(content) + ".md";
    ASSERT_TRUE(context_record_conflict(store, wt, "notes/plan.md", content));
    const std::size_t commits = commits_on(store.branches, "a-ana");
    ASSERT_TRUE(context_record_conflict(store, wt, "notes/plan.md", content));
    EXPECT_EQ(commits_on(store.branches, "a-ana"), commits);
    EXPECT_EQ(last_subject(store.branches, "a-ana"), "conflict: notes/plan.md (" + name + ")");
    EXPECT_EQ(file_text(wt / ".conflicts" / name), content);

    ASSERT_TRUE(context_record_conflict(store, wt, "notes/plan.md", "other"));
    // Near misses for the lookup below: "notes_plan.mdx" begins with "notes_plan.md", and "notes"
    // is the start of both. The match has to include the dot after the whole flattened path.
    ASSERT_TRUE(context_record_conflict(store, wt, "notes/plan.mdx", "x"));
    ASSERT_TRUE(context_record_conflict(store, wt, "notes", "y"));
    const auto of_plan = context_list_conflicts(wt, "notes/plan.md");
    // Just "theirs" and "other" belong to this entry; the unfiltered count at the end adds the two
    // near misses, making four.
    ASSERT_EQ(of_plan.size(), 2u);
    EXPECT_TRUE(std::ranges::is_sorted(of_plan));
    for (const Path& p : of_plan)
        EXPECT_TRUE(p.filename().string().starts_with("notes_plan.md.")) << p;
    EXPECT_EQ(context_list_conflicts(wt).size(), 4u);
}

TEST(ContextStoreNames, FlatteningAndHashing) {
    EXPECT_EQ(flatten_rel_path("a/b\\c.md"), "a_b_c.md");
    // Pins the hash to a fixed result. Copies are named by it, so a changed hash would store
    // already recorded content a second time under a new name.
    EXPECT_EQ(content_short_hash(""), "e3b0c442");
    // The prefixes keep an agent and a project with the same id on separate branches.
    EXPECT_EQ(context_agent_sync_key("x"), "a-x");
    EXPECT_EQ(context_project_sync_key("x"), "p-x");
}

}  // namespace
}  // namespace vyn::store
