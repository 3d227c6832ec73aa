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

// "a-" + id: the agent's branch.
std::string context_agent_sync_key(std::string_view id);
// root/agents/<id>: the agent's worktree (no check).
Path context_agent_worktree(const Path& root, std::string_view id);
// The endpoint-id rule; its text as an invalid-input error.
IoResult<void> check_context_id(std::string_view id);

// root/agents/<id>/live-role.md, the agent's live role; its worktree (branch
// "a-<id>") is made sure of first. The id obeys the endpoint-id rule.
IoResult<Path> context_live_role_path(const ContextStore& store, std::string_view id);

// Commits everything pending in the agent's worktree; the new commit, or none.
IoResult<std::optional<std::string>> context_commit_agent(const ContextStore& store, std::string_view id,
                                                          std::string_view message);

using BranchPathFilter = std::function<bool(std::string_view)>;
// Copies the files of the source agent's branch that `accept` takes into the
// target's worktree and commits them there; the copied paths. Nothing is
// touched when the source has no branch or nothing is accepted. A path with an
// empty, ".", ".." or backslash-holding component is skipped.
IoResult<std::vector<std::string>> context_copy_agent_files(const ContextStore& store,
                                                            std::string_view source, std::string_view target,
                                                            const BranchPathFilter& accept,
                                                            std::string_view message);

}  // namespace vyn::store
