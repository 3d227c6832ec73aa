// The git-backed branch store: one bare repository, one branch per context
// entry and one worktree per branch in local use. Every git call goes through
// the store's runner with a fixed argument vector; commits hold the worktree lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

struct BranchStore {
    Path repo;  // the bare repository
};

// Opens the repository at `repo`, creating and configuring it when it has no HEAD yet.
IoResult<BranchStore> branch_store_open(const Path& repo);
// `git init --bare`, retried while another process may be creating it, then the configuration.
IoResult<void> branch_store_init(const Path& repo, const Path& head);
// Sets one configuration value, retrying while git reports the file contended.
IoResult<void> branch_store_set_config(const Path& repo, std::string_view key, std::string_view value);
// Whether git's error text tells of a contended or briefly unreadable configuration.
bool git_config_contended(std::string_view error_text);

IoResult<bool> branch_store_has_branch(const BranchStore& store, std::string_view name);
// Every path of the revision's tree, "/"-separated, in git's order.
IoResult<std::vector<std::string>> branch_store_list_files(const BranchStore& store, std::string_view rev);
// The committed bytes of `path` at `rev`; none when git has no such content.
IoResult<std::optional<std::string>> branch_store_read_file(const BranchStore& store, std::string_view rev,
                                                            std::string_view path);

// Creates the branch on a root commit of the empty tree ("seed <name>") when missing.
IoResult<void> branch_store_ensure_branch(const BranchStore& store, std::string_view name);
// Adds a worktree of `branch` at `wt` unless `wt`/.git exists (whatever it holds).
IoResult<void> branch_store_ensure_worktree(const BranchStore& store, std::string_view branch,
                                            const Path& wt);
// Stages `paths` (everything when empty) and commits when anything is staged;
// the new HEAD, or none when there was nothing to commit.
IoResult<std::optional<std::string>> branch_store_commit_worktree(const BranchStore& store, const Path& wt,
                                                                  const std::vector<std::string>& paths,
                                                                  std::string_view message);

// The tip of refs/heads/<name>; none when the branch does not exist.
IoResult<std::optional<std::string>> branch_store_branch_tip(const BranchStore& store, std::string_view name);
IoResult<bool> branch_store_commit_exists(const BranchStore& store, std::string_view rev);
// Whether `a` is an ancestor of `b` (or the same commit); any git refusal reads as false.
IoResult<bool> branch_store_is_ancestor(const BranchStore& store, std::string_view a, std::string_view b);
IoResult<std::vector<std::string>> branch_store_list_branches(const BranchStore& store);
// (name, tip) of every branch, most recently committed first.
IoResult<std::vector<std::pair<std::string, std::string>>> branch_store_branch_tips(const BranchStore& store);
IoResult<void> branch_store_create_branch_at(const BranchStore& store, std::string_view name,
                                             std::string_view rev);

// `git merge --ff-only <target>` in the worktree, under its lock.
IoResult<void> branch_store_merge_ff_only(const BranchStore& store, const Path& wt, std::string_view target);
// Records the worktree's files as a commit with parents HEAD and `other`, and
// moves HEAD to it only if HEAD is still what it was; the new commit.
IoResult<std::string> branch_store_merge_commit(const BranchStore& store, const Path& wt, std::string_view other,
                                                std::string_view message);

// A branch asked for by a peer, with the tip the peer already has of it.
struct BundleBranch {
    std::string name;
    std::optional<std::string> peer_tip{};
};
// Writes a bundle of the branches the peer lacks; the names included. No file
// is written when nothing is included.
IoResult<std::vector<std::string>> branch_store_create_bundle(const BranchStore& store, const Path& bundle,
                                                              const std::vector<BundleBranch>& branches);
// The refs/heads branches of the bundle, each fetched into refs/vyn-sync/<name>;
// name -> fetched tip.
inline constexpr std::string_view branch_sync_namespace = "refs/vyn-sync";
IoResult<std::map<std::string, std::string>> branch_store_import_bundle(const BranchStore& store,
                                                                        const Path& bundle);
// The same for the bundle's branches named in `only` (all of them when none):
// a bundle from a peer may carry branches nobody asked it for.
IoResult<std::map<std::string, std::string>> branch_store_import_bundle(
    const BranchStore& store, const Path& bundle, const std::optional<std::set<std::string>>& only);

// Removes empty index.lock files (the repository's and its worktrees') older
// than `max_age`; the paths removed.
std::vector<Path> sweep_stale_git_locks(const Path& repo, std::chrono::seconds max_age);

}  // namespace vyn::store
