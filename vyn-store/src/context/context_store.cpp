#include "vyn/store/context/context_store.hpp"

#include <fmt/format.h>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/atomic_write.hpp"

namespace vyn::store {

namespace {

// A component that joins below a directory without leaving it or naming it.
bool context_plain_component(std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('\\') == std::string_view::npos;
}

// `rel` ("/"-separated, from a branch's tree) below `base`, or none when any
// component is not plain: branches can come from other nodes.
std::optional<Path> context_join_plain(const Path& base, std::string_view rel) {
    Path out = base;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = rel.find('/', start);
        const std::string_view part =
            rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
        if (!context_plain_component(part)) return std::nullopt;
        out /= Path(std::string(part));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

}  // namespace

Path seed_repo_path(const Path& root) {
    return root / ".seed.git";
}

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

std::string context_agent_sync_key(std::string_view id) {
    return fmt::format("a-{}", id);
}

Path context_agent_worktree(const Path& root, std::string_view id) {
    return root / "agents" / Path(std::string(id));
}

IoResult<void> check_context_id(std::string_view id) {
    if (auto valid = proto::validate_endpoint_id(id); !valid)
        return std::unexpected(IoError::with_text(std::errc::invalid_argument, valid.error().text()));
    return {};
}

IoResult<Path> context_live_role_path(const ContextStore& store, std::string_view id) {
    if (auto ok = check_context_id(id); !ok) return std::unexpected(ok.error());
    const Path wt = context_agent_worktree(store.root, id);
    if (auto ensured = branch_store_ensure_worktree(store.branches, context_agent_sync_key(id), wt); !ensured)
        return std::unexpected(ensured.error());
    return wt / "live-role.md";
}

IoResult<std::optional<std::string>> context_commit_agent(const ContextStore& store, std::string_view id,
                                                          std::string_view message) {
    if (auto ok = check_context_id(id); !ok) return std::unexpected(ok.error());
    return branch_store_commit_worktree(store.branches, context_agent_worktree(store.root, id), {}, message);
}

IoResult<std::vector<std::string>> context_copy_agent_files(const ContextStore& store,
                                                            std::string_view source, std::string_view target,
                                                            const BranchPathFilter& accept,
                                                            std::string_view message) {
    if (auto ok = check_context_id(source); !ok) return std::unexpected(ok.error());
    if (auto ok = check_context_id(target); !ok) return std::unexpected(ok.error());
    const std::string source_branch = context_agent_sync_key(source);
    auto has = branch_store_has_branch(store.branches, source_branch);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::vector<std::string>{};
    auto files = branch_store_list_files(store.branches, source_branch);
    if (!files) return std::unexpected(files.error());
    std::vector<std::string> kept;
    for (std::string& f : *files)
        if (accept(f)) kept.push_back(std::move(f));
    if (kept.empty()) return kept;

    const Path wt = context_agent_worktree(store.root, target);
    if (auto ensured = branch_store_ensure_worktree(store.branches, context_agent_sync_key(target), wt);
        !ensured)
        return std::unexpected(ensured.error());
    std::vector<std::string> copied;
    for (const std::string& rel : kept) {
        const auto dest = context_join_plain(wt, rel);
        if (!dest) continue;
        auto content = branch_store_read_file(store.branches, source_branch, rel);
        if (!content) return std::unexpected(content.error());
        if (!*content) continue;
        if (auto dirs = create_private_dirs(dest->parent_path()); !dirs) return std::unexpected(dirs.error());
        if (auto written = write_atomic(*dest, **content); !written) return std::unexpected(written.error());
        copied.push_back(rel);
    }
    if (auto committed = context_commit_agent(store, target, message); !committed)
        return std::unexpected(committed.error());
    return copied;
}

}  // namespace vyn::store
