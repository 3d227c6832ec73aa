/*
 * Merges a peer's commit into the local branch and worktree of one agent or project, file by file.
 * The first line of a file may carry a provenance comment with a version vector, and comparing the
 * two vectors decides whether the incoming text is taken, the local one kept, or the incoming one
 * saved as a conflict copy. sync_merge_incoming first sorts all files into these groups and only
 * then changes files, ending in a fast-forward where that gives the same result and in a merge
 * commit otherwise. Conflict copies are removed once a version that is ahead of them is taken.
 */
#include "vyn/store/context/sync_merge.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/proto/decimal.hpp"

namespace vyn::store {

namespace {

// Each key includes its "=", so what follows the matched prefix is the value. provenance_render
// spells the source and routed keys out in its format string, so a change to either must be made
// there too.
constexpr std::string_view prov_key_source = "vyn:source=";
constexpr std::string_view prov_key_routed = "vyn:routed_at_ms=";
constexpr std::string_view prov_key_node = "vyn:node=";
constexpr std::string_view prov_key_vector = "vyn:vector=";
constexpr std::string_view merge_conflicts_dir = ".conflicts";

// A fixed ASCII set, independent of the locale. '\r' matters: a first line cut at '\n' from a CRLF
// file still ends in it, and the test for "-->" would fail if it stayed.
bool merge_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view merge_trim(std::string_view text) {
    while (!text.empty() && merge_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && merge_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool merge_in_conflicts(std::string_view path) {
    return path.starts_with(merge_conflicts_dir);
}

// `rel` (a tree path from a peer) below `wt`, or none when it could leave the
// worktree or reach into git's own files: an empty, "." or ".." component, a
// ".git" component, or an existing symbolic link on the way.
std::optional<Path> merge_target(const Path& wt, std::string_view rel) {
    Path out = wt;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = rel.find('/', start);
        const std::string_view part = rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        // File systems that ignore case open ".GIT" as ".git", so the comparison is made in lower
        // case. Only the whole component counts: ".gitignore" passes. The path itself keeps its
        // original spelling.
        std::string lowered(part);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered == ".git") return std::nullopt;
        out /= Path(std::string(part));
        std::error_code ec;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(out, ec))) return std::nullopt;
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// None stands for a missing file, a link or other non-regular file, and a failed read alike; the
// merge treats each as having no local text.
std::optional<std::string> merge_read_local(const Path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return std::nullopt;
    auto text = sys::read_file(file);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// An incoming path may lie in a folder this worktree doesn't have yet, so the parents come first.
IoResult<void> merge_write_file(const Path& file, std::string_view content) {
    if (auto dirs = create_private_dirs(file.parent_path()); !dirs) return dirs;
    return write_atomic(file, content);
}

}  // namespace

// Accepts the exact words only. Anything else gives none, which makes provenance_parse_line reject
// the whole line.
std::optional<ProvenanceSource> provenance_source_parse(std::string_view word) {
    if (word == "direct") return ProvenanceSource::Direct;
    if (word == "llm") return ProvenanceSource::Llm;
    return std::nullopt;
}

// The reverse of provenance_source_parse. Every value but Direct is written as "llm", so a new
// source needs a case in both functions.
std::string_view provenance_source_word(ProvenanceSource source) {
    return source == ProvenanceSource::Direct ? "direct" : "llm";
}

// Direct, 1700, node n1 and vector {n1:3} give "<!-- vyn:source=direct vyn:routed_at_ms=1700
// vyn:node=n1 vyn:vector=n1:3 -->". The parser splits at blanks, so a node name must not contain
// one. No newline is added.
std::string provenance_render(const EntryProvenance& provenance) {
    std::string line = fmt::format("<!-- vyn:source={} vyn:routed_at_ms={}", provenance_source_word(provenance.source),
                                   provenance.routed_at_ms);
    if (provenance.node) line += fmt::format(" {}{}", prov_key_node, *provenance.node);
    if (!provenance.vector.empty()) line += fmt::format(" {}{}", prov_key_vector, vector_format(provenance.vector));
    line += " -->";
    return line;
}

std::optional<EntryProvenance> provenance_parse_line(std::string_view line) {
    line = merge_trim(line);
    if (!line.starts_with("<!--")) return std::nullopt;
    line.remove_prefix(4);
    if (!line.ends_with("-->")) return std::nullopt;
    line.remove_suffix(3);
    line = merge_trim(line);

    std::optional<ProvenanceSource> source;
    std::optional<std::uint64_t> routed;
    std::optional<std::string> node;
    VersionVector vector;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && merge_blank(line[pos]))
            ++pos;
        std::size_t end = pos;
        while (end < line.size() && !merge_blank(line[end]))
            ++end;
        const std::string_view token = line.substr(pos, end - pos);
        pos = end;
        if (token.empty()) continue;
        if (token.starts_with(prov_key_source)) {
            source = provenance_source_parse(token.substr(prov_key_source.size()));
        } else if (token.starts_with(prov_key_routed)) {
            routed = proto::decimal_u64(token.substr(prov_key_routed.size()));
        } else if (token.starts_with(prov_key_node)) {
            node = std::string(token.substr(prov_key_node.size()));
        } else if (token.starts_with(prov_key_vector)) {
            vector = vector_parse(token.substr(prov_key_vector.size()));
        }
    }
    // Source and time are required, node and vector are optional. A value that failed to parse
    // left its optional empty and counts as missing here.
    if (!source || !routed) return std::nullopt;
    return EntryProvenance{std::move(node), *routed, std::move(vector), *source};
}

std::optional<EntryProvenance> provenance_parse(std::string_view text) {
    const std::size_t end = text.find('\n');
    return provenance_parse_line(end == std::string_view::npos ? text : text.substr(0, end));
}

std::optional<EntryProvenance> provenance_parse_bytes(std::string_view bytes) {
    // Only the first line matters; decoding the rest would cost a copy of a
    // whole entry for nothing.
    const std::size_t end = bytes.find('\n');
    // Cutting at the raw byte splits no character, because 0x0A never occurs inside a multi-byte
    // UTF-8 sequence. The lossy decoding lets a line with invalid bytes still be parsed.
    return provenance_parse(proto::lossy_utf8(end == std::string_view::npos ? bytes : bytes.substr(0, end)));
}

// Gives a default-constructed record for content without a valid provenance line, so callers can
// compare vectors without a separate case.
EntryProvenance provenance_or_default(std::string_view bytes) {
    if (auto parsed = provenance_parse_bytes(bytes)) return std::move(*parsed);
    return EntryProvenance{};
}

// Reads "node:count" items and skips malformed ones instead of failing: "n1:3,n2:x,:4,n3:7" gives
// {n1:3, n3:7}. When a node is repeated, its last count stands.
VersionVector vector_parse(std::string_view text) {
    VersionVector vector;
    std::size_t start = 0;
    // The last item sets `end` to the text's size and `start` to one past it, which ends the loop.
    // An empty text makes one round with an empty item, which has no colon and is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view item = text.substr(start, end - start);
        start = end + 1;
        const std::size_t colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        const auto count = proto::decimal_u64(merge_trim(item.substr(colon + 1)));
        if (!count) continue;
        const std::string_view node = merge_trim(item.substr(0, colon));
        if (node.empty()) continue;
        vector.insert_or_assign(std::string(node), *count);
    }
    return vector;
}

// The reverse of vector_parse, provided node names contain no comma, colon or outer blanks. An
// empty vector gives an empty text.
std::string vector_format(const VersionVector& vector) {
    std::string text;
    for (const auto& [node, count] : vector) {
        if (!text.empty()) text += ',';
        text += fmt::format("{}:{}", node, count);
    }
    return text;
}

// States how `a` stands to `b`. {n1:2, n2:1} against {n1:1, n2:3} is Concurrent, as each side has
// a higher count; {n1:2, n2:3} against the same `b` is Ahead.
VectorOrder vector_compare(const VersionVector& a, const VersionVector& b) {
    bool a_ahead = false;
    bool b_ahead = false;
    for (const auto& [node, count] : a) {
        const auto other = b.find(node);
        // A node that `b` lacks puts `a` ahead whatever its count, so {n1:0} against an empty
        // vector is Ahead and not Equal.
        if (other == b.end() || count > other->second) a_ahead = true;
        if (other != b.end() && other->second > count) b_ahead = true;
    }
    // Shared nodes were compared in both directions above; this pass is for nodes that only `b`
    // has.
    for (const auto& [node, count] : b)
        if (!a.contains(node)) b_ahead = true;
    if (a_ahead && b_ahead) return VectorOrder::Concurrent;
    if (a_ahead) return VectorOrder::Ahead;
    if (b_ahead) return VectorOrder::Behind;
    return VectorOrder::Equal;
}

// Raises a node's count to `value` and never lowers it: 7 bumped to 5 stays 7. A new node starts
// at 0, so a bump to 0 still adds an entry. The returned count is the one now stored.
std::uint64_t vector_bump(VersionVector& vector, std::string_view node, std::uint64_t value) {
    auto [it, inserted] = vector.try_emplace(std::string(node), 0);
    it->second = std::max(it->second, value);
    return it->second;
}

// Takes the higher count for each node: {n1:2, n2:1} and {n1:1, n2:3} give {n1:2, n2:3}. The
// result is therefore Ahead of or Equal to each input.
VersionVector vector_merge(const VersionVector& a, const VersionVector& b) {
    VersionVector merged = a;
    for (const auto& [node, count] : b)
        vector_bump(merged, node, count);
    return merged;
}

// The incoming vector is the first argument, so Ahead means the incoming side has seen more. Equal
// counts as a conflict because the merge asks only after finding that the texts differ, and equal
// vectors then give no reason to prefer either.
MergeDecision merge_decision_for(const std::optional<EntryProvenance>& local, const EntryProvenance& incoming) {
    if (!local) return MergeDecision::TakeIncoming;
    switch (vector_compare(incoming.vector, local->vector)) {
        case VectorOrder::Ahead: return MergeDecision::TakeIncoming;
        case VectorOrder::Behind: return MergeDecision::KeepLocal;
        case VectorOrder::Equal:
        case VectorOrder::Concurrent: break;
    }
    return MergeDecision::Conflict;
}

// Undoes the two sync key functions: "a-n1" leads to agents/n1 and "p-n1" to projects/n1 below the
// root. An unknown prefix and a bad id get the same refusal.
IoResult<Path> context_worktree_for_key(const Path& root, std::string_view key) {
    const auto refuse = [&] {
        return std::unexpected(
            IoError::with_text(std::errc::invalid_argument, fmt::format("not a context branch: {}", key)));
    };
    // The key comes from a peer: its rest names a folder, so it must pass the
    // id rule like every id that reaches a path.
    if (key.starts_with("a-")) {
        if (!check_context_id(key.substr(2))) return refuse();
        return context_agent_worktree(root, key.substr(2));
    }
    if (key.starts_with("p-")) {
        if (!check_context_id(key.substr(2))) return refuse();
        return context_project_worktree(root, key.substr(2));
    }
    return refuse();
}

// Finds the file a conflict copy belongs to by flattening each known path:
// "notes_a.md.1a2b3c4d.md" starts with "notes_a.md.", so it leads to "notes/a.md". The set is
// sorted and the first match is returned.
std::optional<std::string> conflict_origin_path(std::string_view conflict_name, const std::set<std::string>& paths) {
    for (const std::string& path : paths)
        if (conflict_name.starts_with(fmt::format("{}.", flatten_rel_path(path)))) return path;
    return std::nullopt;
}

// `incoming` names a commit that the local repository can already read. `created` is set only when
// the key had no local branch, and `commit` only when a merge commit was made; after a
// fast-forward or when there is nothing to merge, `commit` stays as it was initialised.
IoResult<MergeOutcome> sync_merge_incoming(const ContextStore& store, std::string_view key, std::string_view incoming) {
    MergeOutcome outcome;
    outcome.key = std::string(key);
    auto wt_found = context_worktree_for_key(context_store_root(store), key);
    if (!wt_found) return std::unexpected(wt_found.error());
    const Path wt = std::move(*wt_found);
    const BranchStore& branches = store.branches;

    auto local_tip = branch_store_branch_tip(branches, key);
    if (!local_tip) return std::unexpected(local_tip.error());
    // Without a local branch there is nothing to compare: the branch starts at the incoming commit
    // and all its files count as taken. The branch is created first, so that the worktree is set
    // up from it.
    if (!*local_tip) {
        if (auto made = branch_store_create_branch_at(branches, key, incoming); !made)
            return std::unexpected(made.error());
        if (auto ensured = branch_store_ensure_worktree(branches, key, wt); !ensured)
            return std::unexpected(ensured.error());
        auto files = branch_store_list_files(branches, incoming);
        if (!files) return std::unexpected(files.error());
        outcome.taken = std::move(*files);
        outcome.created = true;
        return outcome;
    }
    const std::string local = **local_tip;
    // Needed before the comparison, because local texts are read from the worktree and not from
    // the local tip. Edits not yet committed therefore take part in the decisions.
    if (auto ensured = branch_store_ensure_worktree(branches, key, wt); !ensured)
        return std::unexpected(ensured.error());
    if (incoming == local) return outcome;
    auto contained = branch_store_is_ancestor(branches, incoming, local);
    if (!contained) return std::unexpected(contained.error());
    // An incoming commit that is an ancestor of the local tip is already part of its history, so
    // there is nothing to merge.
    if (*contained) return outcome;

    auto incoming_files = branch_store_list_files(branches, incoming);
    if (!incoming_files) return std::unexpected(incoming_files.error());
    auto local_files = branch_store_list_files(branches, local);
    if (!local_files) return std::unexpected(local_files.error());
    // The paths a conflict copy may belong to, taken from both sides because its file may exist on
    // only one of them.
    std::set<std::string> known(incoming_files->begin(), incoming_files->end());
    for (const std::string& path : *local_files)
        if (!merge_in_conflicts(path)) known.insert(path);

    // Files are only sorted into these lists for now. A read that fails during the sorting returns
    // before any incoming text reaches the worktree.
    std::vector<std::pair<std::string, std::string>> to_write;
    std::vector<std::pair<std::string, std::string>> conflicting;
    for (const std::string& path : *incoming_files) {
        const auto target = merge_target(wt, path);
        if (!target) continue;  // never written outside the worktree; the content stays in git
        auto read = branch_store_read_file(branches, incoming, path);
        if (!read) return std::unexpected(read.error());
        std::string content = read->value_or(std::string());
        const std::optional<std::string> local_content = merge_read_local(*target);

        if (path.starts_with(".conflicts/")) {
            // The name contains a hash of the content, so a local copy of the same name already
            // stands for this text.
            if (local_content) continue;
            const std::string_view name = std::string_view(path).substr(merge_conflicts_dir.size() + 1);
            // A peer can still hold a copy of a conflict that is settled here. With the local file
            // at {n1:3, n2:2} and the copy at {n1:2, n2:2}, the local file is Ahead and the copy
            // is not brought back. If the file or its provenance is missing, nothing shows that it
            // is settled, and the copy is taken.
            bool superseded = false;
            if (const auto origin = conflict_origin_path(name, known)) {
                const auto origin_target = merge_target(wt, *origin);
                const auto origin_content = origin_target ? merge_read_local(*origin_target) : std::nullopt;
                if (origin_content) {
                    if (const auto mine = provenance_parse_bytes(*origin_content)) {
                        const VectorOrder order = vector_compare(mine->vector, provenance_or_default(content).vector);
                        superseded = order == VectorOrder::Equal || order == VectorOrder::Ahead;
                    }
                }
            }
            if (superseded) {
                outcome.kept_local.push_back(path);
            } else {
                to_write.emplace_back(path, std::move(content));
            }
            continue;
        }

        // Identical texts need no decision, whatever their vectors say, and the path appears in
        // none of the outcome's lists.
        if (local_content && *local_content == content) continue;
        std::optional<EntryProvenance> local_prov;
        if (local_content) {
            local_prov = provenance_parse_bytes(*local_content);
            // A local file without provenance must not look like a missing one, which would always
            // lose. With an empty vector it still yields to an incoming vector that has entries,
            // but against another empty vector it is a conflict.
            if (!local_prov) local_prov = EntryProvenance{std::nullopt, 0, {}, ProvenanceSource::Direct};
        }
        switch (merge_decision_for(local_prov, provenance_or_default(content))) {
            case MergeDecision::TakeIncoming: to_write.emplace_back(path, std::move(content)); break;
            case MergeDecision::KeepLocal: outcome.kept_local.push_back(path); break;
            case MergeDecision::Conflict: conflicting.emplace_back(path, std::move(content)); break;
        }
    }

    // Each call commits on the local branch, so after a conflict `local` is no longer the tip. The
    // fast-forward below relies on `local` and is tried only when no conflict was recorded.
    for (const auto& [path, content] : conflicting) {
        if (auto kept = context_record_conflict(store, wt, path, content); !kept) return std::unexpected(kept.error());
        outcome.conflicts.push_back(path);
    }

    // A fast-forward makes the worktree equal to the incoming tree, so it would lose any text kept
    // here. It is possible only if nothing was kept and the local tip is an ancestor of the
    // incoming commit.
    if (outcome.kept_local.empty() && outcome.conflicts.empty()) {
        auto forward = branch_store_is_ancestor(branches, local, incoming);
        if (!forward) return std::unexpected(forward.error());
        if (*forward) {
            if (auto merged = branch_store_merge_ff_only(branches, wt, incoming); !merged)
                return std::unexpected(merged.error());
            // Git has already updated the files; the list only supplies the names to report.
            for (const auto& [path, content] : to_write)
                outcome.taken.push_back(path);
            return outcome;
        }
    }

    for (const auto& [path, content] : to_write) {
        // Checked again just before the write, since the files written earlier in this loop may
        // have changed what lies on the path.
        const auto target = merge_target(wt, path);
        if (!target) continue;
        if (auto written = merge_write_file(*target, content); !written) return std::unexpected(written.error());
        outcome.taken.push_back(path);
        if (merge_in_conflicts(path)) continue;
        // The version just taken may settle older conflicts. With {n1:3, n2:2} taken, a copy at
        // {n1:2, n2:2} is removed, while one at {n1:1, n2:4} is Concurrent and stays. An Equal
        // copy stays as well.
        const VersionVector taken_vector = provenance_or_default(content).vector;
        for (const Path& copy : context_list_conflicts(wt, path)) {
            const auto copy_content = merge_read_local(copy);
            if (!copy_content) continue;
            if (vector_compare(taken_vector, provenance_or_default(*copy_content).vector) != VectorOrder::Ahead)
                continue;
            std::error_code ec;
            std::filesystem::remove(copy, ec);
            if (ec) return std::unexpected(IoError::system(ec));
        }
    }

    const std::string_view short_tip = incoming.substr(0, std::min<std::size_t>(8, incoming.size()));
    // Comes after all writes and removals, so the worktree holds the merged state when the commit
    // is made.
    auto commit = branch_store_merge_commit(branches, wt, incoming, fmt::format("sync merge {} <- {}", key, short_tip));
    if (!commit) return std::unexpected(commit.error());
    outcome.commit = std::move(*commit);
    return outcome;
}

}  // namespace vyn::store
