// Live note ingestion: the commune and signoff notes a long-running agent
// drops into its drop directories are written into the git-backed context
// store (live part into its live context, project part into its slice of the
// project's context), committed, and removed. A project part that cannot be
// stored for lack of a project id is held back in the commune note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/live/live/context_file.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::live {

enum class NoteKind : std::uint8_t { Commune, Signoff };
std::string_view note_kind_name(NoteKind kind);  // "commune", "signoff"
// "<id>-commune.md" or "<id>-signoff.md".
std::string note_file_name(std::string_view id, NoteKind kind);

enum class StoreScope : std::uint8_t { Live, Project };

struct StoreWrite {
    ContextWriteOutcome outcome;
    StoreScope scope = StoreScope::Live;
    bool operator==(const StoreWrite&) const = default;
};

struct NoteIngest {
    std::vector<StoreWrite> outcomes;  // live first
    std::optional<std::string> deferred;  // the held-back project part
};

struct IngestedNote {
    std::vector<StoreWrite> outcomes;
    store::Path path;
    std::string content;
    NoteKind kind = NoteKind::Commune;
    bool kept = false;  // the commune note now holds the pending project slice
};

// An absolute path stands; a relative one is joined onto `base`, and is none without one.
std::optional<store::Path> live_resolve_path(std::string_view configured,
                                             const std::optional<store::Path>& base);

// Removes every "!!checkpoint!!" and then halves each run of two spaces, in
// one left-to-right pass; a text without the marker comes back unchanged.
std::string strip_checkpoint_marker(std::string_view text);

// The replacement of a commune note whose project part is held back.
std::string pending_project_slice(std::string_view project_part);

// One pass over one drop directory; an empty project id means the endpoint's
// project is unresolved. The first failure ends the pass.
store::IoResult<std::vector<IngestedNote>> ingest_drop_dir(const store::Path& dir, std::string_view id,
                                                           std::string_view project_id, std::uint64_t now_ms,
                                                           std::uint64_t window_ms);
store::IoResult<NoteIngest> ingest_note_text(std::string_view id, std::string_view project_id,
                                             std::string_view text, std::uint64_t now_ms,
                                             std::uint64_t window_ms);
store::IoResult<std::vector<StoreWrite>> ingest_into_context_store(std::string_view id,
                                                                   std::string_view project_id,
                                                                   const std::optional<std::string>& live,
                                                                   const std::optional<std::string>& project,
                                                                   std::uint64_t now_ms, std::uint64_t window_ms);

// Removes a stale "<id>-signoff.md"; true when one was there.
store::IoResult<bool> sweep_signoff_sentinel(const store::Path& dir, std::string_view id);

}  // namespace vyn::live
