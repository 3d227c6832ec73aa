// The git-backed branch store: one bare repository, one branch per context
// entry and one worktree per branch in local use. Every git call goes through
// the store's runner with a fixed argument vector; commits hold the worktree lock.
#pragma once

#include <optional>
#include <string>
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

}  // namespace vyn::store
