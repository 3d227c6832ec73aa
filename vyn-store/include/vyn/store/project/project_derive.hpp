// Which projects an endpoint works in, as the project index writer derives
// them: the working directories of its sessions (newest first), the one it was
// created in, and the project branches whose trees hold its project-context
// file. Directory lookups go through a cache that stays valid while the git
// configuration governing the directory is unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <functional>

#include "vyn/store/context/branch_store.hpp"
#include "vyn/store/project/project_identity.hpp"
#include "vyn/store/project/project_index.hpp"
#include "vyn/store/sessions_log.hpp"

namespace vyn::store {

struct FileStamp {
    std::uint64_t modified_ms = 0;
    std::uint64_t len = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct CwdCacheEntry {
    std::string id;
    std::string display;
    std::optional<Path> probe;
    std::optional<FileStamp> stamp;
};

// Keyed by cwd_key of the directory.
using CwdProjectCache = std::unordered_map<std::string, CwdCacheEntry>;

// How a directory's project is derived on a miss; project_identity_for_dir
// unless a test says otherwise.
using CwdDeriver = std::function<ProjectIdentity(const Path&)>;

// One cycle's view of the cache, with its counts.
struct CwdLookupTally {
    CwdProjectCache& cache;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t derivations = 0;
    CwdDeriver derive{};
};

// The git configuration file that governs `dir`: <ancestor>/.git/config of
// the nearest ancestor (itself included) with a .git directory, or the .git
// pointer file of a linked worktree; none outside any repository.
std::optional<Path> git_config_probe(const Path& dir);
// Modification time (whole ms since the epoch) and length; none when unknown.
std::optional<FileStamp> file_stamp(const Path& path);
// (id, display) of the directory's project, from the cache while its probe
// and stamp are unchanged, else derived and stored.
std::pair<std::string, std::string> cwd_project_cached(CwdLookupTally& tally, const Path& dir);

struct ScannedEndpoint {
    std::string id;
    Path dir;
    std::optional<std::string> cwd;
};
// The top-level endpoint directories of the root holding a readable info.json,
// in listing order.
std::vector<ScannedEndpoint> scan_endpoints(const Path& endpoint_root);

struct ProjectBranch {
    std::string project_id;
    std::string branch;
    friend bool operator==(const ProjectBranch&, const ProjectBranch&) = default;
};
struct TreeScanEntry {
    std::string tip;
    std::set<std::string> endpoints;  // ids whose <id>/project-context.md the tree holds
};
using TreeScanCache = std::map<std::string, TreeScanEntry>;

// Rebuilds the project branches from (name, tip) pairs (newest first) and
// lists again only the trees whose tip moved, adding each listing to
// `tree_scans`. Without a store the cache is emptied. The error is the
// cycle's text "tree scan <branch>: <error>".
std::expected<void, std::string> refresh_project_branches(
    const std::vector<std::pair<std::string, std::string>>& tips, const BranchStore* store,
    std::vector<ProjectBranch>& branches, TreeScanCache& cache, std::uint64_t& tree_scans);

// The project ids, in branch order, whose trees hold the endpoint's context file.
std::vector<std::string> context_projects_of(const std::vector<ProjectBranch>& branches,
                                             const TreeScanCache& cache, std::string_view endpoint_id);

// The ordered refs of one endpoint: session cwds (last entry first), then the
// origin cwd, then the context projects; directories inside `home` and empty
// ids left out, each directory and each project once.
std::vector<ProjectRefEntry> derive_endpoint_refs(const std::vector<SessionEntry>& sessions,
                                                  const std::optional<std::string>& origin_cwd,
                                                  const std::vector<std::string>& context_projects,
                                                  const Path& home, CwdLookupTally& tally);
// The entry of an endpoint: its first ref's project, the refs, and `now_ms`.
EndpointProject endpoint_project_from_refs(std::vector<ProjectRefEntry> refs, std::uint64_t now_ms);

}  // namespace vyn::store
