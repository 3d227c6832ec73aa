/*
 * Drives the git command line to keep branches in a bare repository, with worktrees checked out
 * from it. Opening creates and configures the repository when its HEAD is missing; the other calls
 * take the resulting store and run git with `-C` on it or inside a worktree. Calls that change a
 * worktree hold a worktree lock from their first git command to their last. Bundles carry branches
 * between repositories: export leaves out history the peer is known to have, and import puts the
 * branches under a separate ref prefix.
 */
#include "vyn/store/context/branch_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <thread>

#include "vyn/proto/lower_case.hpp"
#include "vyn/store/git/git_run.hpp"
#include "vyn/store/lock_file.hpp"

namespace vyn::store {

namespace {

constexpr int branch_init_attempts = 20;
constexpr int branch_config_attempts = 15;

IoResult<GitOutput> branch_git_checked(std::vector<std::string> args, const std::optional<Path>& wd = {},
                                       const std::optional<std::string>& input = {}) {
    return git_run_checked(args, wd, input);
}

// For commands whose non-zero exit is an answer and not a failure: callers test git_succeeded on
// the output themselves, and treat only a missing result as an error.
IoResult<GitOutput> branch_git_lenient(std::vector<std::string> args, const std::optional<Path>& wd = {}) {
    return git_run(args, wd, std::nullopt, git_checked_bound);
}

std::string branch_trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// symlink_status does not follow links, so a dangling link still counts as present.
bool branch_exists(const Path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

// The text is lower-cased before the search, so the marks must be written in lower case. For
// example, "error: could not lock config file" matches the first one and makes the caller try
// again.
bool git_config_contended(std::string_view error_text) {
    const std::string lowered = proto::full_lower_case(error_text);
    constexpr std::array<std::string_view, 6> marks = {
        "could not lock",    "config.lock",           "unable to access",
        "permission denied", "could not read config", "error occurred while reading the configuration"};
    return std::ranges::any_of(marks,
                               [&](std::string_view m) { return lowered.find(m) != std::string::npos; });
}

// Retries only while the error looks like contention; another kind of failure returns at once with
// git's exit code and message.
IoResult<void> branch_store_set_config(const Path& repo, std::string_view key, std::string_view value) {
    std::string last;
    for (int attempt = 0; attempt < branch_config_attempts; ++attempt) {
        // Reading first saves a write when the value is already there, and ends a retry early when
        // another process has set the same value in the meantime.
        auto current = branch_git_lenient({"-C", repo.string(), "config", "--get", std::string(key)});
        if (current && git_succeeded(*current) && git_stdout_text(*current) == value) return {};
        auto set = branch_git_lenient({"-C", repo.string(), "config", std::string(key), std::string(value)});
        if (!set) return std::unexpected(set.error());
        if (git_succeeded(*set)) return {};
        std::string err = branch_trim(set->stderr_text);
        if (!git_config_contended(set->stderr_text)) {
            const std::string code = set->code ? fmt::format("Some({})", *set->code) : "None";
            return std::unexpected(IoError::with_text(
                std::errc::io_error,
                fmt::format("git config {} {} failed (exit {}): {}", key, value, code, err)));
        }
        last = std::move(err);
        // The wait grows by 15 ms a round, from 15 up to 225, so a config that stays contended
        // costs about 1.8 seconds of sleep before the error below.
        std::this_thread::sleep_for(std::chrono::milliseconds(15 * (attempt + 1)));
    }
    return std::unexpected(IoError::with_text(
        std::errc::io_error, fmt::format("git config {} {}: config stayed contended after {} attempts: {}",
                                         key, value, branch_config_attempts, last)));
}

// Several processes may create the same repository at once. What counts is that HEAD exists in the
// end, not which process's `git init` succeeded.
IoResult<void> branch_store_init(const Path& repo, const Path& head) {
    if (auto made = create_private_dirs(repo); !made) return std::unexpected(made.error());
    std::string last;
    bool initialised = false;
    for (int attempt = 0; attempt < branch_init_attempts && !initialised; ++attempt) {
        auto ran = branch_git_checked({"init", "--bare", "--", repo.string()});
        // A failed init is still a success here if HEAD has appeared, since another process may
        // have finished the job.
        if (ran || branch_exists(head)) {
            initialised = true;
            break;
        }
        last = ran.error().text();
        // Waits of 10, 20, up to 200 ms give a competing init about 2.1 seconds in total to
        // finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
    }
    if (!initialised && !branch_exists(head))
        return std::unexpected(IoError::with_text(
            std::errc::io_error, fmt::format("git init --bare did not produce a repo after {} attempts: {}",
                                             branch_init_attempts, last)));
    // With autocrlf off, git does not convert line endings by that setting, so a user-wide value
    // cannot alter stored text. This setting is required, while the relative-paths one after it is
    // best effort and its result is dropped.
    if (auto set = branch_store_set_config(repo, "core.autocrlf", "false"); !set) return set;
    (void)branch_git_lenient({"-C", repo.string(), "config", "worktree.useRelativePaths", "true"});
    return {};
}

// Configuration is written only on the path that creates the repository; one that already has a
// HEAD is opened as it stands.
IoResult<BranchStore> branch_store_open(const Path& repo) {
    const Path head = repo / "HEAD";
    if (!branch_exists(head))
        if (auto init = branch_store_init(repo, head); !init) return std::unexpected(init.error());
    return BranchStore{repo};
}

// The full refs/heads/ path with `--verify` asks for exactly this branch, so a tag of the same
// name or a longer branch ending in it does not count.
IoResult<bool> branch_store_has_branch(const BranchStore& store, std::string_view name) {
    auto ran = branch_git_lenient(
        {"-C", store.repo.string(), "show-ref", "--verify", "--quiet", fmt::format("refs/heads/{}", name)});
    if (!ran) return std::unexpected(ran.error());
    return git_succeeded(*ran);
}

IoResult<std::vector<std::string>> branch_store_list_files(const BranchStore& store, std::string_view rev) {
    // Paths come back unquoted: ids may be CJK, which git otherwise writes as
    // quoted octal escapes.
    auto ran = branch_git_checked({"-c", "core.quotePath=false", "-C", store.repo.string(), "ls-tree", "-r",
                                   "--name-only", std::string(rev)});
    if (!ran) return std::unexpected(ran.error());
    std::vector<std::string> files;
    const std::string text = git_stdout_text(*ran);
    std::size_t start = 0;
    // The bound includes text.size() so that a last line without a newline is handled too. For
    // "a\nb" start goes 0, 2, 4 and the loop ends after both lines; the empty piece after a final
    // newline is dropped below.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = branch_trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) files.push_back(std::move(line));
        start = end + 1;
    }
    return files;
}

IoResult<std::optional<std::string>> branch_store_read_file(const BranchStore& store, std::string_view rev,
                                                            std::string_view path) {
    auto ran = branch_git_lenient({"-C", store.repo.string(), "show", fmt::format("{}:{}", rev, path)});
    if (!ran) return std::unexpected(ran.error());
    // A non-zero exit becomes an empty optional, so a path missing from the revision and an
    // unknown revision look the same to the caller. An empty file is different: it gives an empty
    // string.
    if (!git_succeeded(*ran)) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(ran->stdout_bytes));
}

// A new branch starts from a parentless commit with no files, so that it has something to check
// out. It is built from plain objects, which works in a bare repository without a worktree or an
// index.
IoResult<void> branch_store_ensure_branch(const BranchStore& store, std::string_view name) {
    auto has = branch_store_has_branch(store, name);
    if (!has) return std::unexpected(has.error());
    if (*has) return {};
    // Empty input makes mktree write the empty tree, whose id then feeds commit-tree.
    auto tree = branch_git_checked({"-C", store.repo.string(), "mktree"}, std::nullopt, std::string());
    if (!tree) return std::unexpected(tree.error());
    auto commit = branch_git_checked({"-C", store.repo.string(), "commit-tree", git_stdout_text(*tree), "-m",
                                      fmt::format("seed {}", name)});
    if (!commit) return std::unexpected(commit.error());
    auto made = branch_git_checked(
        {"-C", store.repo.string(), "branch", std::string(name), git_stdout_text(*commit)});
    if (!made) return std::unexpected(made.error());
    return {};
}

IoResult<void> branch_store_ensure_worktree(const BranchStore& store, std::string_view branch,
                                            const Path& wt) {
    // The CLI and the daemon may both be first to need a worktree: the second
    // `worktree add` would fail on the directory the first just made, so the
    // check and the creation are one step under a lock on the repository.
    // The check is never made without the lock: `worktree add` writes the
    // .git before it checks the files out, and a caller handed the worktree
    // then would see its edits overwritten by the checkout still running.
    auto lock = worktree_lock(store.repo, store.repo);
    if (!lock) return std::unexpected(lock.error());
    // In a linked worktree `.git` is a file and not a directory, so the test is only for
    // existence.
    if (branch_exists(wt / ".git")) return {};
    // The branch must exist before `worktree add` is asked to check it out. This runs under the
    // lock taken above, so two callers of this function do not both seed it.
    if (auto made = branch_store_ensure_branch(store, branch); !made) return made;
    if (auto dirs = create_private_dirs(wt.parent_path()); !dirs) return dirs;
    auto added = branch_git_checked(
        {"-C", store.repo.string(), "worktree", "add", "--", wt.string(), std::string(branch)});
    if (!added) return std::unexpected(added.error());
    return {};
}

// Returns the id of the new commit, or an empty optional when there was nothing to commit. An
// empty `paths` stages the whole worktree.
IoResult<std::optional<std::string>> branch_store_commit_worktree(const BranchStore& store, const Path& wt,
                                                                  const std::vector<std::string>& paths,
                                                                  std::string_view message) {
    auto lock = worktree_lock(store.repo, wt);
    if (!lock) return std::unexpected(lock.error());
    // The `--` keeps a path that begins with a dash from being read as an option.
    std::vector<std::string> add = {"add", "--"};
    if (paths.empty()) {
        add.emplace_back(".");
    } else {
        add.insert(add.end(), paths.begin(), paths.end());
    }
    if (auto staged = branch_git_checked(add, wt); !staged) return std::unexpected(staged.error());
    // `diff --cached --quiet` exits 0 when the index equals HEAD. Stopping there matters because
    // `git commit` fails when there is nothing to commit, which would turn a harmless call into an
    // error.
    auto diff = branch_git_lenient({"diff", "--cached", "--quiet"}, wt);
    if (!diff) return std::unexpected(diff.error());
    if (git_succeeded(*diff)) return std::optional<std::string>{};
    if (auto made = branch_git_checked({"commit", "-m", std::string(message)}, wt); !made)
        return std::unexpected(made.error());
    // Read while the lock is still held, so another holder of it cannot commit in between and have
    // its id returned instead.
    auto head = branch_git_checked({"rev-parse", "HEAD"}, wt);
    if (!head) return std::unexpected(head.error());
    return std::optional<std::string>(git_stdout_text(*head));
}

namespace {

std::vector<std::string> branch_lines(const GitOutput& output) {
    std::vector<std::string> lines;
    const std::string text = git_stdout_text(output);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = branch_trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// An absent branch is an empty optional, which lets the bundle code skip it without treating it as
// a failure.
IoResult<std::optional<std::string>> branch_store_branch_tip(const BranchStore& store, std::string_view name) {
    auto ran = branch_git_lenient(
        {"-C", store.repo.string(), "rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}", name)});
    if (!ran) return std::unexpected(ran.error());
    if (!git_succeeded(*ran)) return std::optional<std::string>{};
    return std::optional<std::string>(git_stdout_text(*ran));
}

IoResult<bool> branch_store_commit_exists(const BranchStore& store, std::string_view rev) {
    // Doubled braces are fmt's escape for single ones: rev "abc" becomes "abc^{commit}". The
    // suffix makes git follow a tag to its commit and refuse a blob or a tree.
    auto ran = branch_git_lenient({"-C", store.repo.string(), "cat-file", "-e", fmt::format("{}^{{commit}}", rev)});
    if (!ran) return std::unexpected(ran.error());
    return git_succeeded(*ran);
}

// A commit counts as its own ancestor. Only exit code 0 gives true; the others give false,
// including the one git uses when it does not know one of the revisions.
IoResult<bool> branch_store_is_ancestor(const BranchStore& store, std::string_view a, std::string_view b) {
    auto ran = branch_git_lenient(
        {"-C", store.repo.string(), "merge-base", "--is-ancestor", std::string(a), std::string(b)});
    if (!ran) return std::unexpected(ran.error());
    return git_succeeded(*ran);
}

IoResult<std::vector<std::string>> branch_store_list_branches(const BranchStore& store) {
    auto ran = branch_git_checked(
        {"-C", store.repo.string(), "for-each-ref", "--format=%(refname:short)", "refs/heads/"});
    if (!ran) return std::unexpected(ran.error());
    return branch_lines(*ran);
}

// Pairs of branch name and commit id, newest commit first. The result is a vector because a map
// would lose that order.
IoResult<std::vector<std::pair<std::string, std::string>>> branch_store_branch_tips(const BranchStore& store) {
    auto ran = branch_git_checked({"-C", store.repo.string(), "for-each-ref", "--sort=-committerdate",
                                   "--format=%(refname:short) %(objectname)", "refs/heads/"});
    if (!ran) return std::unexpected(ran.error());
    std::vector<std::pair<std::string, std::string>> tips;
    for (const std::string& line : branch_lines(*ran)) {
        // Git does not allow a space in a ref name, so the first one separates the name from the
        // id.
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        std::string name = branch_trim(std::string_view(line).substr(0, blank));
        std::string tip = branch_trim(std::string_view(line).substr(blank + 1));
        if (name.empty() || tip.empty()) continue;
        tips.emplace_back(std::move(name), std::move(tip));
    }
    return tips;
}

// `git branch` without force refuses a name that is already taken, so an existing branch is not
// moved.
IoResult<void> branch_store_create_branch_at(const BranchStore& store, std::string_view name,
                                             std::string_view rev) {
    auto made = branch_git_checked({"-C", store.repo.string(), "branch", std::string(name), std::string(rev)});
    if (!made) return std::unexpected(made.error());
    return {};
}

// Moves the worktree's branch only when its tip is an ancestor of the target, or does nothing if
// the target is already contained. Diverged histories come back as an error, with no merge commit
// made.
IoResult<void> branch_store_merge_ff_only(const BranchStore& store, const Path& wt, std::string_view target) {
    auto lock = worktree_lock(store.repo, wt);
    if (!lock) return std::unexpected(lock.error());
    auto merged = branch_git_checked({"merge", "--ff-only", std::string(target)}, wt);
    if (!merged) return std::unexpected(merged.error());
    return {};
}

// Records a merge without running `git merge`: the files in the worktree, as they stand, become
// the merged content. The caller must have put the combined result there first, because nothing
// from `other` is read into the tree; it is only named as the second parent.
IoResult<std::string> branch_store_merge_commit(const BranchStore& store, const Path& wt, std::string_view other,
                                                std::string_view message) {
    auto lock = worktree_lock(store.repo, wt);
    if (!lock) return std::unexpected(lock.error());
    // `-A` stages deletions and new files as well, so the tree written next matches the worktree
    // except for ignored files.
    if (auto staged = branch_git_checked({"add", "-A", "--", "."}, wt); !staged)
        return std::unexpected(staged.error());
    auto tree = branch_git_checked({"write-tree"}, wt);
    if (!tree) return std::unexpected(tree.error());
    auto head = branch_git_checked({"rev-parse", "HEAD"}, wt);
    if (!head) return std::unexpected(head.error());
    const std::string head_id = git_stdout_text(*head);
    auto commit = branch_git_checked({"commit-tree", git_stdout_text(*tree), "-p", head_id, "-p",
                                      std::string(other), "-m", std::string(message)},
                                     wt);
    if (!commit) return std::unexpected(commit.error());
    std::string commit_id = git_stdout_text(*commit);
    // Passing the old id makes git move HEAD's branch only if it still points at head_id. If
    // something moved it since it was read, the update fails and that newer commit is not dropped
    // from the branch.
    if (auto moved = branch_git_checked({"update-ref", "HEAD", commit_id, head_id}, wt); !moved)
        return std::unexpected(moved.error());
    return commit_id;
}

// Returns the names that went into the bundle. Missing branches and those where the peer already
// has the same tip are left out, and if none remain no bundle file is written.
IoResult<std::vector<std::string>> branch_store_create_bundle(const BranchStore& store, const Path& bundle,
                                                              const std::vector<BundleBranch>& branches) {
    std::vector<std::string> refs;
    std::vector<std::string> included;
    for (const BundleBranch& wanted : branches) {
        auto tip = branch_store_branch_tip(store, wanted.name);
        if (!tip) return std::unexpected(tip.error());
        if (!*tip) continue;
        if (wanted.peer_tip) {
            if (*wanted.peer_tip == **tip) continue;
            auto known = branch_store_commit_exists(store, *wanted.peer_tip);
            if (!known) return std::unexpected(known.error());
            // With peer tip A and a local history A, B, C, the arguments become "^A" and the
            // branch name, so only B and C are packed. A peer tip this repository lacks cannot be
            // excluded, so no exclusion is added for that branch.
            if (*known) refs.push_back(fmt::format("^{}", *wanted.peer_tip));
        }
        refs.push_back(wanted.name);
        included.push_back(wanted.name);
    }
    // Git refuses to create an empty bundle, so having nothing to send is answered here as an
    // empty list.
    if (included.empty()) return included;
    std::vector<std::string> args = {"-C", store.repo.string(), "bundle", "create", bundle.string()};
    args.insert(args.end(), refs.begin(), refs.end());
    if (auto made = branch_git_checked(std::move(args)); !made) return std::unexpected(made.error());
    return included;
}

IoResult<std::map<std::string, std::string>> branch_store_import_bundle(const BranchStore& store,
                                                                        const Path& bundle) {
    return branch_store_import_bundle(store, bundle, std::nullopt);
}

// Returns the imported branch names with their fetched commit ids. With `only` set, other branches
// in the bundle are ignored, and names asked for but not in it are simply absent from the result.
IoResult<std::map<std::string, std::string>> branch_store_import_bundle(
    const BranchStore& store, const Path& bundle, const std::optional<std::set<std::string>>& only) {
    auto heads = branch_git_checked({"-C", store.repo.string(), "bundle", "list-heads", bundle.string()});
    if (!heads) return std::unexpected(heads.error());
    std::set<std::string> names;
    for (const std::string& line : branch_lines(*heads)) {
        // Each line is an id, a space and a ref, such as "<id> refs/heads/main", which yields the
        // name "main". Entries outside refs/heads/, such as HEAD or tags, are skipped.
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string ref = branch_trim(std::string_view(line).substr(blank + 1));
        constexpr std::string_view heads_prefix = "refs/heads/";
        if (!ref.starts_with(heads_prefix)) continue;
        std::string name = ref.substr(heads_prefix.size());
        if (!only || only->contains(name)) names.insert(std::move(name));
    }
    std::map<std::string, std::string> tips;
    for (const std::string& name : names) {
        // Positions in the format repeat the name on both sides: refs/heads/main goes to main
        // under the sync namespace. `--force` lets that copy be replaced even when the new tip
        // does not descend from the old one. An error part way leaves the refs already fetched in
        // place.
        if (auto fetched = branch_git_checked({"-C", store.repo.string(), "fetch", "--force", bundle.string(),
                                               fmt::format("refs/heads/{0}:{1}/{0}", name, branch_sync_namespace)});
            !fetched)
            return std::unexpected(fetched.error());
        auto tip =
            branch_git_checked({"-C", store.repo.string(), "rev-parse", fmt::format("{}/{}", branch_sync_namespace, name)});
        if (!tip) return std::unexpected(tip.error());
        tips.emplace(name, git_stdout_text(*tip));
    }
    return tips;
}

// Deletes index locks that look abandoned and returns those it removed. A lock must be a regular
// file, empty and older than max_age; when a probe fails, the file is left alone.
std::vector<Path> sweep_stale_git_locks(const Path& repo, std::chrono::seconds max_age) {
    std::vector<Path> candidates = {repo / "index.lock"};
    std::error_code ec;
    std::filesystem::directory_iterator it(repo / "worktrees", ec);
    // A repository without a worktrees directory sets the error code, and then only its own
    // index.lock is considered.
    if (!ec) {
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            candidates.push_back(it->path() / "index.lock");
        }
    }
    std::vector<Path> removed;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const Path& lock : candidates) {
        std::error_code probe;
        // The link itself is examined and not its target, so a symbolic link is never removed.
        const auto status = std::filesystem::symlink_status(lock, probe);
        if (probe || !std::filesystem::is_regular_file(status)) continue;
        const auto size = std::filesystem::file_size(lock, probe);
        // Git writes the new index into this file, so one with content may belong to an update in
        // progress.
        if (probe || size != 0) continue;
        const auto modified = std::filesystem::last_write_time(lock, probe);
        if (probe) continue;
        // The age must exceed the limit: with max_age 60 s, a lock exactly 60 s old stays. A
        // modification time in the future gives a negative age and stays too.
        if (now - modified <= max_age) continue;
        // remove returns false when the file has already gone, so the list holds only locks
        // deleted by this call.
        if (std::filesystem::remove(lock, probe) && !probe) removed.push_back(lock);
    }
    return removed;
}

}  // namespace vyn::store
