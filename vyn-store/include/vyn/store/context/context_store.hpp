// The context store: agents' and projects' durable context as files on
// branches of one bare repository under <home>/tracked, each branch checked out
// in its own worktree. Ids are checked with the endpoint-id rule before they
// reach a path, a git argument or a commit message.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/context/branch_store.hpp"
#include "vyn/store/project/invalidations.hpp"

namespace vyn::store {

struct ContextStore {
    BranchStore branches;
    Path root;  // normally <home>/tracked
};

Path seed_repo_path(const Path& root);  // root/.seed.git
IoResult<ContextStore> context_store_open(const Path& root);
IoResult<ContextStore> context_store_open_tracked();
inline const Path& context_store_root(const ContextStore& store) {
    return store.root;
}
inline const BranchStore& context_store_ref(const ContextStore& store) {
    return store.branches;
}

// "a-" + id: the agent's branch; "p-" + project: the project's. Plain formatting.
std::string context_agent_sync_key(std::string_view id);
std::string context_project_sync_key(std::string_view project);
// root/agents/<id>: the agent's worktree (no check).
Path context_agent_worktree(const Path& root, std::string_view id);
// root/projects/<project>: the project's worktree (no check).
Path context_project_worktree(const Path& root, std::string_view project);
// The entries' files, built without any check or side effect, for readers.
Path live_role_file(const Path& root, std::string_view id);
Path live_context_file(const Path& root, std::string_view id);
Path project_context_file(const Path& root, std::string_view project, std::string_view id);
// The endpoint-id rule; its text as an invalid-input error.
IoResult<void> check_context_id(std::string_view id);

// root/agents/<id>/live-role.md, the agent's live role; its worktree (branch
// "a-<id>") is made sure of first. The id obeys the endpoint-id rule.
IoResult<Path> context_live_role_path(const ContextStore& store, std::string_view id);

// root/agents/<id>/live-context.md, with the agent's worktree made sure of.
IoResult<Path> context_live_context_path(const ContextStore& store, std::string_view id);
// root/projects/<project>/<id>/project-context.md, with the project's worktree
// and the agent's folder in it made sure of.
IoResult<Path> context_project_context_path(const ContextStore& store, std::string_view project,
                                            std::string_view id);

// Commits everything pending in the agent's worktree; the new commit, or none.
IoResult<std::optional<std::string>> context_commit_agent(const ContextStore& store, std::string_view id,
                                                          std::string_view message);
// The same for a project's worktree; a commit made tells the index writer.
IoResult<std::optional<std::string>> context_commit_project(const ContextStore& store, std::string_view project,
                                                            std::string_view message);

using BranchPathFilter = std::function<bool(std::string_view)>;
// Copies the files of the source agent's branch that `accept` takes into the
// target's worktree and commits them there; the copied paths. Nothing is
// touched when the source has no branch or nothing is accepted. A path with an
// empty, ".", "..", ".git" or backslash-holding component, or one that meets a
// symbolic link in the target worktree, is skipped.
IoResult<std::vector<std::string>> context_copy_agent_files(const ContextStore& store,
                                                            std::string_view source, std::string_view target,
                                                            const BranchPathFilter& accept,
                                                            std::string_view message);

// The new id's context as a one-time copy of the source's: its branch files
// (conflict copies left out) and its folder in every checked-out project.
// Fails with file_exists when the new id already has a context branch.
IoResult<void> context_fork_agent(const ContextStore& store, std::string_view source, std::string_view new_id);
// Moves the agent's branch, worktree and project folders to the new id.
IoResult<void> context_rename_agent(const ContextStore& store, std::string_view old_id, std::string_view new_id);
// Removes the agent's branch, worktree and project folders.
IoResult<void> context_remove_agent(const ContextStore& store, std::string_view id);

// Every "/" and "\" of a branch path made "_": how conflict copies are named.
std::string flatten_rel_path(std::string_view path);
// The first four bytes of the content's SHA-256 as eight lower-case hex digits.
std::string content_short_hash(std::string_view content);
// Keeps `content` as <wt>/.conflicts/<flattened path>.<short hash>.md (once)
// and commits the worktree.
IoResult<void> context_record_conflict(const ContextStore& store, const Path& wt, std::string_view path,
                                       std::string_view content);
// The conflict copies of the worktree (of `path` only, when given), sorted.
std::vector<Path> context_list_conflicts(const Path& wt, const std::optional<std::string>& path = std::nullopt);

// Best effort: tells the project index writer of the home above the root.
void context_store_changed(const ContextStore& store, const InvalScope& scope);

}  // namespace vyn::store
