/*
 * Works out which projects an endpoint belongs to, from the directories of its sessions, its
 * original directory and the context files held in project branches. refresh_project_branches must
 * run before context_projects_of, which reads the list and cache it fills. derive_endpoint_refs
 * then joins both sources in order of preference, and endpoint_project_from_refs takes the first
 * as the main project. Directory and tree results are cached by the caller, so unchanged
 * repositories are not examined again.
 */
#include "vyn/store/project/project_derive.hpp"

#include <chrono>
#include <algorithm>
#include <filesystem>

#include "vyn/store/info.hpp"

namespace vyn::store {

namespace {

constexpr std::string_view derive_project_prefix = "p-";
constexpr std::string_view derive_context_file = "project-context.md";

}  // namespace

// Finds the file whose change may alter a directory's project, walking up to the nearest .git. A
// .git directory gives its config; a plain .git file, as worktrees and submodules have, gives the
// file itself.
std::optional<Path> git_config_probe(const Path& dir) {
    Path at = dir;
    for (;;) {
        const Path dot_git = at / ".git";
        std::error_code ec;
        const auto status = std::filesystem::status(dot_git, ec);
        if (!ec) {
            if (std::filesystem::is_directory(status)) return dot_git / "config";
            if (std::filesystem::is_regular_file(status)) return dot_git;
        }
        const Path parent = at.parent_path();
        // Ends the walk for both kinds of path: the root is its own parent, and a relative path
        // runs out into an empty one. "/a/b" is tried as /a/b, /a and /, "a/b" as a/b and a.
        if (parent == at || parent.empty()) return std::nullopt;
        at = parent;
    }
}

std::optional<FileStamp> file_stamp(const Path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto since_epoch =
        std::chrono::file_clock::to_sys(modified).time_since_epoch();
    // A time before 1970 would wrap in the unsigned cast below, so it counts as having no stamp.
    if (since_epoch.count() < 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()),
                     static_cast<std::uint64_t>(size)};
}

std::pair<std::string, std::string> cwd_project_cached(CwdLookupTally& tally, const Path& dir) {
    const std::string key = cwd_key(dir);
    std::optional<Path> probe = git_config_probe(dir);
    // Taken before the derivation, so a change made while that runs gives a different stamp at the
    // next lookup and a miss.
    std::optional<FileStamp> stamp = probe ? file_stamp(*probe) : std::nullopt;
    // The probe path is compared as well as the stamp: when /w/sub gets its own .git, its probe
    // moves from /w/.git/config to /w/sub/.git/config and the old entry no longer counts. Outside
    // a repository both are none, which also matches, so an empty result is cached too.
    if (const auto found = tally.cache.find(key);
        found != tally.cache.end() && found->second.probe == probe && found->second.stamp == stamp) {
        ++tally.hits;
        return {found->second.id, found->second.display};
    }
    ++tally.misses;
    ++tally.derivations;
    ProjectIdentity identity = tally.derive ? tally.derive(dir) : project_identity_for_dir(dir);
    // The identity is copied into the cache because the return below moves it out.
    tally.cache.insert_or_assign(key, CwdCacheEntry{identity.id, identity.display, std::move(probe), stamp});
    return {std::move(identity.id), std::move(identity.display)};
}

std::vector<ScannedEndpoint> scan_endpoints(const Path& endpoint_root) {
    std::vector<ScannedEndpoint> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(endpoint_root, ec);
    if (ec) return found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A separate error code keeps a failed type check on one entry apart from an error of the
        // walk itself, so only that entry is skipped.
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || type_ec) continue;
        auto record = info_read(it->path());
        if (!record) continue;
        // The id comes from the stored record and not from the directory name, so two directories
        // can yield the same id.
        found.push_back(ScannedEndpoint{std::move(record->id), it->path(), std::move(record->cwd)});
    }
    return found;
}

std::expected<void, std::string> refresh_project_branches(
    const std::vector<std::pair<std::string, std::string>>& tips, const BranchStore* store,
    std::vector<ProjectBranch>& branches, TreeScanCache& cache, std::uint64_t& tree_scans) {
    // The list is rebuilt on each call; only the tree scans are cached. Branch "p-web" becomes
    // project "web", and names without the prefix are ignored.
    branches.clear();
    for (const auto& [name, tip] : tips)
        if (name.starts_with(derive_project_prefix))
            branches.push_back(ProjectBranch{name.substr(derive_project_prefix.size()), name});
    if (branches.empty() || store == nullptr) {
        cache.clear();
        return {};
    }
    // Forgets branches that no longer exist, so their endpoints do not linger.
    std::erase_if(cache, [&](const auto& entry) {
        return std::ranges::none_of(branches, [&](const ProjectBranch& b) { return b.branch == entry.first; });
    });
    for (const auto& [name, tip] : tips) {
        if (!name.starts_with(derive_project_prefix)) continue;
        // An unmoved tip means an unchanged tree, so only new or moved branches are listed. If a
        // later listing fails, the entries already scanned stay and the next call goes on from
        // there.
        if (const auto cached = cache.find(name); cached != cache.end() && cached->second.tip == tip) continue;
        auto files = branch_store_list_files(*store, tip);
        if (!files) return std::unexpected("tree scan " + name + ": " + files.error().text());
        ++tree_scans;
        TreeScanEntry entry{tip, {}};
        for (const std::string& path : *files) {
            // Only a file directly inside a top-level directory counts: "e1/project-context.md"
            // adds e1, while "e1/sub/project-context.md" and a file at the root add nothing.
            const std::size_t slash = path.find('/');
            if (slash == std::string::npos) continue;
            if (std::string_view(path).substr(slash + 1) == derive_context_file) entry.endpoints.insert(path.substr(0, slash));
        }
        cache.insert_or_assign(name, std::move(entry));
    }
    return {};
}

// The ids keep the order of `branches`, which decides the main project when no directory gives
// one.
std::vector<std::string> context_projects_of(const std::vector<ProjectBranch>& branches,
                                             const TreeScanCache& cache, std::string_view endpoint_id) {
    std::vector<std::string> ids;
    for (const ProjectBranch& branch : branches) {
        const auto entry = cache.find(branch.branch);
        if (entry != cache.end() && entry->second.endpoints.contains(std::string(endpoint_id)))
            ids.push_back(branch.project_id);
    }
    return ids;
}

std::vector<ProjectRefEntry> derive_endpoint_refs(const std::vector<SessionEntry>& sessions,
                                                  const std::optional<std::string>& origin_cwd,
                                                  const std::vector<std::string>& context_projects,
                                                  const Path& home, CwdLookupTally& tally) {
    std::vector<std::pair<std::string, std::string_view>> candidates;
    // The session log is walked from its end, so its last directory is preferred, and the original
    // directory comes after all sessions.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
        if (it->cwd) candidates.emplace_back(*it->cwd, project_source_session_cwd);
    if (origin_cwd) candidates.emplace_back(*origin_cwd, project_source_origin_cwd);

    std::set<std::string> seen_dirs;
    std::set<std::string> seen_ids;
    std::vector<ProjectRefEntry> refs;
    for (const auto& [dir, source] : candidates) {
        // Repeated directories and those under `home` are dropped before the lookup, so they cost
        // no file access there and do not count as hits or misses.
        if (!seen_dirs.insert(dir).second) continue;
        if (cwd_within(Path(dir), home)) continue;
        auto [id, display] = cwd_project_cached(tally, Path(dir));
        if (id.empty()) continue;
        // Two directories of one project give one entry, with the preferred directory. Sessions
        // /a, /b and /c in projects x, x and y give y from /c, then x from /b.
        if (!seen_ids.insert(id).second) continue;
        refs.push_back(ProjectRefEntry{std::move(id), dir, std::move(display), std::string(source)});
    }
    // Context projects come last and only when no directory named them. They have no directory,
    // and the id doubles as the display name.
    for (const std::string& project : context_projects) {
        if (!seen_ids.insert(project).second) continue;
        refs.push_back(ProjectRefEntry{project, "", project, std::string(project_source_context_recency)});
    }
    return refs;
}

// Without refs the project fields keep their defaults and only the time is set. The first ref is
// copied out before the list is moved into the entry.
EndpointProject endpoint_project_from_refs(std::vector<ProjectRefEntry> refs, std::uint64_t now_ms) {
    EndpointProject entry;
    if (!refs.empty()) {
        entry.project_id = refs.front().id;
        entry.display = refs.front().display;
        entry.source = refs.front().source;
    }
    entry.updated_ms = now_ms;
    entry.refs = std::move(refs);
    return entry;
}

}  // namespace vyn::store
