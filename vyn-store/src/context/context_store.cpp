/*
 * Stores notes of agents and projects as files on git branches, one branch per agent or project,
 * all in one repository with a worktree for each under the store root. A call checks the id,
 * derives the branch key and folder from it, and has the worktree ensured before it gives out a
 * path; after a write, a commit function records the change. Fork, rename and remove work in two
 * halves, first the agent's own branch and then its folder in each checked-out project worktree.
 * They stop at the first error, keep the steps already done, and write an invalidation at the end
 * so that readers learn of the change.
 */
#include "vyn/store/context/context_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/git/git_run.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/store/atomic_write.hpp"

namespace vyn::store {

namespace {

// A component that joins below a directory without leaving it or naming it.
bool context_plain_component(std::string_view part) {
    // The backslash is refused because some platforms read it as a separator: "a\b" is one
    // component to the "/" split but two to the file system.
    return !part.empty() && part != "." && part != ".." && part != ".git" &&
           part.find('\\') == std::string_view::npos;
}

// `rel` ("/"-separated, from a branch's tree) below `base`, or none when any
// component is not plain: branches can come from other nodes.
std::optional<Path> context_join_plain(const Path& base, std::string_view rel) {
    // Grows the path one component at a time, so "notes/a.md" is tested as base/notes and then as
    // base/notes/a.md. An empty `rel`, a leading or trailing slash and a doubled slash all give an
    // empty component and so no path.
    Path out = base;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = rel.find('/', start);
        const std::string_view part =
            rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
        if (!context_plain_component(part)) return std::nullopt;
        out /= Path(std::string(part));
        // A symbolic link checked out from a synced branch must not carry a write elsewhere.
        std::error_code ec;
        // symlink_status looks at the link itself, not at its target. A component that doesn't
        // exist yet is no link and passes, which lets new files and folders through.
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(out, ec))) return std::nullopt;
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Doesn't follow links, so a dangling symbolic link counts as present.
bool context_path_exists(const Path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Reduces a git run to success or error and drops its output. Callers either pass "-C repo" in
// `args` or give the worktree as `wd`.
IoResult<void> context_git(std::vector<std::string> args, const std::optional<Path>& wd = std::nullopt) {
    auto ran = git_run_checked(args, wd, std::nullopt);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

// The checked-out project worktrees under root/projects that hold `id`'s
// folder, as (project name, worktree); an unreadable directory or entry is
// passed over.
std::vector<std::pair<std::string, Path>> context_projects_holding(const Path& root, std::string_view id) {
    std::vector<std::pair<std::string, Path>> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(root / "projects", ec);
    if (ec) return found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const Path entry = it->path();
        // Tests that .git exists, not that it is a directory: in a linked worktree git keeps a
        // plain file of that name.
        if (!context_path_exists(entry / ".git") || !context_path_exists(entry / Path(std::string(id)))) continue;
        found.emplace_back(entry.filename().string(), entry);
    }
    // Directory order is unspecified; sorting by project name makes fork, rename and remove visit
    // projects in a stable order.
    std::ranges::sort(found);
    return found;
}

// A regular file only: a symbolic link checked out from a peer's branch could
// otherwise copy a file from anywhere into a branch that travels.
IoResult<std::string> context_read_whole(const Path& file) {
    std::error_code ec;
    // Plain status() would follow a link and report the type of its target, which would let the
    // link pass the regular-file test below.
    const auto status = std::filesystem::symlink_status(file, ec);
    if (ec) return std::unexpected(IoError::system(ec));
    if (!std::filesystem::is_regular_file(status))
        return std::unexpected(IoError::with_text(std::errc::invalid_argument,
                                                  fmt::format("not a regular file: {}", file.string())));
    auto text = sys::read_file(file);
    if (!text) return std::unexpected(IoError::system(text.error()));
    return std::move(*text);
}

}  // namespace

Path seed_repo_path(const Path& root) {
    return root / ".seed.git";
}

// Keeps `root` next to the branch store, because worktree paths are derived from it on each call
// and are not stored.
IoResult<ContextStore> context_store_open(const Path& root) {
    auto branches = branch_store_open(seed_repo_path(root));
    if (!branches) return std::unexpected(branches.error());
    return ContextStore{std::move(*branches), root};
}

IoResult<ContextStore> context_store_open_tracked() {
    auto root = tracked_dir();
    if (!root) return std::unexpected(root.error());
    return context_store_open(*root);
}

// The prefix keeps the two kinds of branch apart when an agent and a project share a name: "x"
// gives "a-x" here and "p-x" for the project. context_worktree_for_key reads the prefixes back, so
// both places must agree.
std::string context_agent_sync_key(std::string_view id) {
    return fmt::format("a-{}", id);
}

std::string context_project_sync_key(std::string_view project) {
    return fmt::format("p-{}", project);
}

// Joins names only: it neither checks the id nor creates the folder. Run check_context_id first
// when the id comes from outside, since it becomes a path component.
Path context_agent_worktree(const Path& root, std::string_view id) {
    return root / "agents" / Path(std::string(id));
}

Path context_project_worktree(const Path& root, std::string_view project) {
    return root / "projects" / Path(std::string(project));
}

Path live_role_file(const Path& root, std::string_view id) {
    return context_agent_worktree(root, id) / "live-role.md";
}

Path live_context_file(const Path& root, std::string_view id) {
    return context_agent_worktree(root, id) / "live-context.md";
}

// A project's worktree has one folder per agent id, so several agents share the project's branch
// without sharing a file.
Path project_context_file(const Path& root, std::string_view project, std::string_view id) {
    return context_project_worktree(root, project) / Path(std::string(id)) / "project-context.md";
}

// The gate in front of ids that become branch names or folders. Project names go through the same
// endpoint id rule, and a refusal comes back as invalid_argument with the validator's text.
IoResult<void> check_context_id(std::string_view id) {
    if (auto valid = proto::validate_endpoint_id(id); !valid)
        return std::unexpected(IoError::with_text(std::errc::invalid_argument, valid.error().text()));
    return {};
}

// The id is checked before any path is built from it, and the worktree is ensured before the path
// is returned, so that the caller has a place to write. The file itself is not created and may be
// absent.
IoResult<Path> context_live_role_path(const ContextStore& store, std::string_view id) {
    if (auto ok = check_context_id(id); !ok) return std::unexpected(ok.error());
    const Path wt = context_agent_worktree(store.root, id);
    if (auto ensured = branch_store_ensure_worktree(store.branches, context_agent_sync_key(id), wt); !ensured)
        return std::unexpected(ensured.error());
    return live_role_file(store.root, id);
}

// Uses the same worktree and branch as the role file, so one context_commit_agent call covers
// edits to both.
IoResult<Path> context_live_context_path(const ContextStore& store, std::string_view id) {
    if (auto ok = check_context_id(id); !ok) return std::unexpected(ok.error());
    const Path wt = context_agent_worktree(store.root, id);
    if (auto ensured = branch_store_ensure_worktree(store.branches, context_agent_sync_key(id), wt); !ensured)
        return std::unexpected(ensured.error());
    return live_context_file(store.root, id);
}

IoResult<Path> context_project_context_path(const ContextStore& store, std::string_view project,
                                            std::string_view id) {
    // Both names are checked, because both end up as components of the returned path.
    if (auto ok = check_context_id(project); !ok) return std::unexpected(ok.error());
    if (auto ok = check_context_id(id); !ok) return std::unexpected(ok.error());
    const Path wt = context_project_worktree(store.root, project);
    if (auto ensured = branch_store_ensure_worktree(store.branches, context_project_sync_key(project), wt);
        !ensured)
        return std::unexpected(ensured.error());
    // Ensuring the worktree doesn't give this agent a folder in it; a first write to the returned
    // path needs one.
    if (auto dirs = create_private_dirs(wt / Path(std::string(id))); !dirs) return std::unexpected(dirs.error());
    return project_context_file(store.root, project, id);
}

// Hands on the branch store's optional result unchanged. No invalidation is written here, unlike
// context_commit_project, so a caller that changes what readers see must send its own.
IoResult<std::optional<std::string>> context_commit_agent(const ContextStore& store, std::string_view id,
                                                          std::string_view message) {
    if (auto ok = check_context_id(id); !ok) return std::unexpected(ok.error());
    return branch_store_commit_worktree(store.branches, context_agent_worktree(store.root, id), {}, message);
}

IoResult<std::optional<std::string>> context_commit_project(const ContextStore& store, std::string_view project,
                                                            std::string_view message) {
    if (auto ok = check_context_id(project); !ok) return std::unexpected(ok.error());
    auto committed =
        branch_store_commit_worktree(store.branches, context_project_worktree(store.root, project), {}, message);
    // Signals only when the optional holds a value. The scope is global because a project worktree
    // can hold the folders of several agents.
    if (committed && *committed) context_store_changed(store, InvalScope::global());
    return committed;
}

// Reads from the source's branch and not from its worktree, so edits not yet committed there are
// not copied. The result lists the paths really written, which can be fewer than `accept` let
// through.
IoResult<std::vector<std::string>> context_copy_agent_files(const ContextStore& store,
                                                            std::string_view source, std::string_view target,
                                                            const BranchPathFilter& accept,
                                                            std::string_view message) {
    if (auto ok = check_context_id(source); !ok) return std::unexpected(ok.error());
    if (auto ok = check_context_id(target); !ok) return std::unexpected(ok.error());
    const std::string source_branch = context_agent_sync_key(source);
    auto has = branch_store_has_branch(store.branches, source_branch);
    if (!has) return std::unexpected(has.error());
    // A source without a branch is no error: there is nothing to copy, and the target stays
    // untouched.
    if (!*has) return std::vector<std::string>{};
    auto files = branch_store_list_files(store.branches, source_branch);
    if (!files) return std::unexpected(files.error());
    std::vector<std::string> kept;
    for (std::string& f : *files)
        if (accept(f)) kept.push_back(std::move(f));
    // Leaves before the target's worktree is ensured, so a copy of nothing creates and commits
    // nothing.
    if (kept.empty()) return kept;

    const Path wt = context_agent_worktree(store.root, target);
    if (auto ensured = branch_store_ensure_worktree(store.branches, context_agent_sync_key(target), wt);
        !ensured)
        return std::unexpected(ensured.error());
    std::vector<std::string> copied;
    for (const std::string& rel : kept) {
        const auto dest = context_join_plain(wt, rel);
        // A path that doesn't join plainly is passed over, and the rest of the copy goes on.
        if (!dest) continue;
        auto content = branch_store_read_file(store.branches, source_branch, rel);
        if (!content) return std::unexpected(content.error());
        if (!*content) continue;
        if (auto dirs = create_private_dirs(dest->parent_path()); !dirs) return std::unexpected(dirs.error());
        if (auto written = write_atomic(*dest, **content); !written) return std::unexpected(written.error());
        copied.push_back(rel);
    }
    // One commit after the loop covers all the files, so a failed read or write returns before
    // anything is committed.
    if (auto committed = context_commit_agent(store, target, message); !committed)
        return std::unexpected(committed.error());
    return copied;
}

namespace {

IoError context_branch_taken(std::string_view branch) {
    return IoError::with_text(std::errc::file_exists, fmt::format("context branch already exists: {}", branch));
}

}  // namespace

// Gives `new_id` its own copy of the source's notes; the two are independent afterwards. The agent
// half is copied from the committed branch, while the project half is read from the checked-out
// files and so includes uncommitted edits.
IoResult<void> context_fork_agent(const ContextStore& store, std::string_view source, std::string_view new_id) {
    if (auto ok = check_context_id(source); !ok) return ok;
    if (auto ok = check_context_id(new_id); !ok) return ok;
    const std::string new_branch = context_agent_sync_key(new_id);
    auto taken = branch_store_has_branch(store.branches, new_branch);
    if (!taken) return std::unexpected(taken.error());
    // An id whose branch exists is refused before any write, so a fork can't mix its files into
    // another agent's notes.
    if (*taken) return std::unexpected(context_branch_taken(new_branch));

    // Conflict copies record disagreements about the source's files and stay behind:
    // "live-role.md" is copied, anything below ".conflicts/" is not.
    const auto outside_conflicts = [](std::string_view rel) { return !rel.starts_with(".conflicts/"); };
    if (auto copied = context_copy_agent_files(store, source, new_id, outside_conflicts,
                                               fmt::format("fork of {} (one-time copy)", source));
        !copied)
        return std::unexpected(copied.error());

    for (const auto& [project, wt] : context_projects_holding(store.root, source)) {
        // A folder name that is no valid project name cannot have come from this store.
        if (!check_context_id(project)) continue;
        // The folder can exist without this file. Only project-context.md is carried over; other
        // files in the folder stay with the source alone.
        if (!context_path_exists(project_context_file(store.root, project, source))) continue;
        auto content = context_read_whole(project_context_file(store.root, project, source));
        if (!content) return std::unexpected(content.error());
        // Also creates the new agent's folder in the project worktree, so it has to come before
        // the write.
        auto dest = context_project_context_path(store, project, new_id);
        if (!dest) return std::unexpected(dest.error());
        if (auto written = write_atomic(*dest, *content); !written) return std::unexpected(written.error());
        if (auto committed =
                context_commit_project(store, project, fmt::format("fork of {} -> {}", source, new_id));
            !committed)
            return std::unexpected(committed.error());
    }
    // The project commits above have sent the global scope where needed; only the new agent's own
    // scope is left.
    context_store_changed(store, InvalScope::endpoint(std::string(new_id)));
    return {};
}

// Moves an agent's branch, worktree and project folders to a new id. An old id without a branch is
// no error: its project folders are still renamed.
IoResult<void> context_rename_agent(const ContextStore& store, std::string_view old_id, std::string_view new_id) {
    if (auto ok = check_context_id(old_id); !ok) return ok;
    if (auto ok = check_context_id(new_id); !ok) return ok;
    const std::string old_branch = context_agent_sync_key(old_id);
    const std::string new_branch = context_agent_sync_key(new_id);
    auto taken = branch_store_has_branch(store.branches, new_branch);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(context_branch_taken(new_branch));
    auto has_old = branch_store_has_branch(store.branches, old_branch);
    if (!has_old) return std::unexpected(has_old.error());
    const std::string repo = store.branches.repo.string();
    if (*has_old) {
        const Path old_wt = context_agent_worktree(store.root, old_id);
        // The worktree may not be checked out, and then renaming the branch is enough. Git does
        // the move itself because it records each worktree's path; a plain folder rename would
        // leave that record pointing at the old place.
        if (context_path_exists(old_wt / ".git"))
            if (auto moved = context_git({"-C", repo, "worktree", "move", old_wt.string(),
                                          context_agent_worktree(store.root, new_id).string()});
                !moved)
                return moved;
        if (auto renamed = context_git({"-C", repo, "branch", "-m", old_branch, new_branch}); !renamed)
            return renamed;
    }
    // The list is complete before the loop starts, so the moves can't disturb a directory scan in
    // progress.
    for (const auto& [project, wt] : context_projects_holding(store.root, old_id)) {
        // "--" ends the options, so an id is read as a path whatever its first character.
        if (auto moved = context_git({"mv", "--", std::string(old_id), std::string(new_id)}, wt); !moved)
            return moved;
        // Commits through the branch store directly, so no signal is sent per project; one global
        // signal follows the loop.
        if (auto committed = branch_store_commit_worktree(store.branches, wt, {},
                                                          fmt::format("rename {} -> {}", old_id, new_id));
            !committed)
            return std::unexpected(committed.error());
    }
    // Three scopes: global for the project folders, the old id because what was held under it is
    // stale, and the new id because its notes have just appeared.
    context_store_changed(store, InvalScope::global());
    context_store_changed(store, InvalScope::endpoint(std::string(old_id)));
    context_store_changed(store, InvalScope::endpoint(std::string(new_id)));
    return {};
}

// Deletes the agent's branch and worktree along with their uncommitted edits, then its folder in
// each project. Without a branch, only the project folders are handled.
IoResult<void> context_remove_agent(const ContextStore& store, std::string_view id) {
    if (auto ok = check_context_id(id); !ok) return ok;
    const std::string branch = context_agent_sync_key(id);
    auto has = branch_store_has_branch(store.branches, branch);
    if (!has) return std::unexpected(has.error());
    const std::string repo = store.branches.repo.string();
    if (*has) {
        const Path wt = context_agent_worktree(store.root, id);
        // The worktree has to go before the branch, as git refuses to delete a branch that is
        // checked out in one. "--force" accepts changed or untracked files, and "-D" below accepts
        // a branch that was never merged.
        if (context_path_exists(wt / ".git"))
            if (auto removed = context_git({"-C", repo, "worktree", "remove", "--force", wt.string()}); !removed)
                return removed;
        if (auto deleted = context_git({"-C", repo, "branch", "-D", branch}); !deleted) return deleted;
    }
    for (const auto& [project, wt] : context_projects_holding(store.root, id)) {
        // Runs without force, so git refuses when a file in the folder has uncommitted changes,
        // and the call returns that error instead of discarding them.
        if (auto removed = context_git({"rm", "-r", "--", std::string(id)}, wt); !removed) return removed;
        if (auto committed = branch_store_commit_worktree(store.branches, wt, {},
                                                          fmt::format("remove {} (fork source deleted)", id));
            !committed)
            return std::unexpected(committed.error());
    }
    context_store_changed(store, InvalScope::global());
    context_store_changed(store, InvalScope::endpoint(std::string(id)));
    return {};
}

// Turns a tree path into a single file name: "notes/a.md" becomes "notes_a.md". This can't be
// undone, so code that needs the original path flattens known paths and compares.
std::string flatten_rel_path(std::string_view path) {
    std::string flat(path);
    std::ranges::replace(flat, '/', '_');
    std::ranges::replace(flat, '\\', '_');
    return flat;
}

// Eight hex digits, 32 bits of the hash. It depends on the content alone, so the same text gives
// the same name on every node.
std::string content_short_hash(std::string_view content) {
    return proto::sha256_hex(content).substr(0, 8);
}

// Saves the losing or undecided text next to the live file, which is not touched. Content of
// "notes/a.md" whose hash starts with 1a2b3c4d goes to ".conflicts/notes_a.md.1a2b3c4d.md".
IoResult<void> context_record_conflict(const ContextStore& store, const Path& wt, std::string_view path,
                                       std::string_view content) {
    const Path dir = wt / ".conflicts";
    if (auto made = create_private_dirs(dir); !made) return made;
    const std::string name = fmt::format("{}.{}.md", flatten_rel_path(path), content_short_hash(content));
    const Path copy = dir / Path(name);
    // The name contains the content's hash, so an existing copy is left as it is and recording the
    // same conflict twice adds no file.
    if (!context_path_exists(copy))
        if (auto written = write_atomic(copy, content); !written) return written;
    auto committed = branch_store_commit_worktree(store.branches, wt, {}, fmt::format("conflict: {} ({})", path, name));
    if (!committed) return std::unexpected(committed.error());
    return {};
}

std::vector<Path> context_list_conflicts(const Path& wt, const std::optional<std::string>& path) {
    std::vector<Path> found;
    // The closing dot ends the name: "notes_a.md." doesn't match a copy of "notes_a.mdx". Without
    // a path the prefix is empty and matches every entry.
    const std::string prefix = path ? fmt::format("{}.", flatten_rel_path(*path)) : std::string();
    std::error_code ec;
    std::filesystem::directory_iterator it(wt / ".conflicts", ec);
    // A worktree that has never had a conflict has no such folder, which gives an empty list and
    // no error.
    if (ec) return found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    }
    std::ranges::sort(found);
    return found;
}

// The result is dropped on purpose of the cast: a signal that can't be written doesn't turn a
// finished change into a failure. The folder is derived from the parent of the store root, not
// from the root itself.
void context_store_changed(const ContextStore& store, const InvalScope& scope) {
    (void)projinval_write(invalidations_dir_under(store.root.parent_path()), scope);
}

}  // namespace vyn::store
