// Merging a context branch received from a peer, file by file, by the version
// vectors in each entry's provenance comment (its first line). Nothing is
// lost: where neither version supersedes the other the local file stays and
// the incoming one is kept beside it as a conflict copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/context/context_store.hpp"

namespace vyn::store {

enum class ProvenanceSource { Direct, Llm };

// Node name -> counter, in byte order of the names.
using VersionVector = std::map<std::string, std::uint64_t>;

struct EntryProvenance {
    std::optional<std::string> node{};
    std::uint64_t routed_at_ms = 0;
    VersionVector vector{};
    ProvenanceSource source = ProvenanceSource::Llm;
    friend bool operator==(const EntryProvenance&, const EntryProvenance&) = default;
};

enum class VectorOrder { Equal, Ahead, Behind, Concurrent };
enum class MergeDecision { TakeIncoming, KeepLocal, Conflict };

struct MergeOutcome {
    std::string key;
    std::vector<std::string> taken{};
    std::vector<std::string> kept_local{};
    std::vector<std::string> conflicts{};
    std::optional<std::string> commit{};
    bool created = false;
};

std::optional<ProvenanceSource> provenance_source_parse(std::string_view word);
std::string_view provenance_source_word(ProvenanceSource source);

// "<!-- vyn:source=.. vyn:routed_at_ms=.. [vyn:node=..] [vyn:vector=..] -->"
std::string provenance_render(const EntryProvenance& provenance);
std::optional<EntryProvenance> provenance_parse_line(std::string_view line);
// The first line of the text.
std::optional<EntryProvenance> provenance_parse(std::string_view text);
// The bytes as UTF-8 with bad sequences replaced, then provenance_parse.
std::optional<EntryProvenance> provenance_parse_bytes(std::string_view bytes);
// What an incoming entry without a valid comment counts as: llm, time 0, empty vector.
EntryProvenance provenance_or_default(std::string_view bytes);

VersionVector vector_parse(std::string_view text);
std::string vector_format(const VersionVector& vector);
// `a` against `b`; a node missing on one side counts as the other side ahead,
// whatever its counter.
VectorOrder vector_compare(const VersionVector& a, const VersionVector& b);
// Raises the node's counter to `value` when lower (creating it); the counter.
std::uint64_t vector_bump(VersionVector& vector, std::string_view node, std::uint64_t value);
VersionVector vector_merge(const VersionVector& a, const VersionVector& b);

MergeDecision merge_decision_for(const std::optional<EntryProvenance>& local, const EntryProvenance& incoming);
// "a-<id>" -> root/agents/<id>, "p-<project>" -> root/projects/<project>; the
// rest must be a valid id. Anything else is an invalid-input error.
IoResult<Path> context_worktree_for_key(const Path& root, std::string_view key);
// The first known path (ascending) whose flattened form plus "." begins the conflict file's name.
std::optional<std::string> conflict_origin_path(std::string_view conflict_name, const std::set<std::string>& paths);

// Merges the fetched tip `incoming` of branch `key` into the local branch and its worktree.
IoResult<MergeOutcome> sync_merge_incoming(const ContextStore& store, std::string_view key,
                                           std::string_view incoming);

}  // namespace vyn::store
