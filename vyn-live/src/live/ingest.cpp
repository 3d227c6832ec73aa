/*
 * Moves an endpoint's commune and signoff notes from a drop directory into the context store.
 * ingest_drop_dir reads the two file names in order and hands each text to ingest_note_text, which
 * splits it into a live and a project part; ingest_into_context_store then strips the marker,
 * writes and commits. A note file is removed or replaced after its store writes have succeeded, so
 * a failure before that leaves it for the next pass. A project part that arrives without a project
 * id is kept on disk as a new commune note.
 */
#include "vyn/live/live/ingest.hpp"

#include <fmt/format.h>

#include "vyn/proto/context_envelope.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::live {

namespace {

constexpr std::string_view checkpoint_marker = "!!checkpoint!!";

store::IoError ingest_io_error(std::error_code ec) {
    return store::IoError::system(ec);
}

// Absent and whitespace-only count alike. Callers strip the marker first, so a part that held
// nothing but the marker is blank too.
bool ingest_part_blank(const std::optional<std::string>& stripped) {
    return !stripped || proto::trim_unicode_white_space(*stripped).empty();
}

}  // namespace

std::string_view note_kind_name(NoteKind kind) {
    return kind == NoteKind::Commune ? "commune" : "signoff";
}

std::string note_file_name(std::string_view id, NoteKind kind) {
    return fmt::format("{}-{}.md", id, note_kind_name(kind));
}

// A relative path without a base gives no path, rather than one that would resolve against the
// process's working directory.
std::optional<store::Path> live_resolve_path(std::string_view configured, const std::optional<store::Path>& base) {
    store::Path path{std::string(configured)};
    if (path.is_absolute()) return path;
    if (!base) return std::nullopt;
    return *base / path;
}

// Text without the marker comes back untouched, double spaces included. With a marker, pairs of
// spaces shrink across the whole text: "a !!checkpoint!! b" first becomes "a", two spaces, "b",
// then "a b".
std::string strip_checkpoint_marker(std::string_view text) {
    if (text.find(checkpoint_marker) == std::string_view::npos) return std::string(text);
    std::string removed;
    removed.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto hit = text.find(checkpoint_marker, pos);
        // On the last round hit is npos, so the length is huge and substr clamps it to the rest of
        // the text.
        removed.append(text.substr(pos, hit - pos));
        if (hit == std::string_view::npos) break;
        pos = hit + checkpoint_marker.size();
    }
    std::string out;
    out.reserve(removed.size());
    for (std::size_t i = 0; i < removed.size(); ++i) {
        out += removed[i];
        // Skips the second space of a pair in a single left-to-right pass, so a run is halved
        // rather than reduced to one: four spaces leave two.
        if (removed[i] == ' ' && i + 1 < removed.size() && removed[i + 1] == ' ') ++i;
    }
    return out;
}

// ingest_drop_dir compares this result byte for byte with the file on disk, so the wrapper's
// format also decides whether a slice counts as already saved.
std::string pending_project_slice(std::string_view project_part) {
    return fmt::format("<project-context>\n{}\n</project-context>\n", project_part);
}

// The live part is written and committed before the project part is tried. An error in the second
// half therefore returns with the live half already in the store, and a retry goes through the
// live write again.
store::IoResult<std::vector<StoreWrite>> ingest_into_context_store(std::string_view id,
                                                                   std::string_view project_id,
                                                                   const std::optional<std::string>& live,
                                                                   const std::optional<std::string>& project,
                                                                   std::uint64_t now_ms, std::uint64_t window_ms) {
    auto cs = store::context_store_open_tracked();
    if (!cs) return std::unexpected(cs.error());
    std::optional<std::string> live_part, project_part;
    if (live) live_part = strip_checkpoint_marker(*live);
    if (project) project_part = strip_checkpoint_marker(*project);

    std::vector<StoreWrite> writes;
    // A blank part is skipped, so an empty note cannot replace stored context with nothing.
    if (!ingest_part_blank(live_part)) {
        auto path = store::context_live_context_path(*cs, id);
        if (!path) return std::unexpected(path.error());
        auto outcome = context_file_write(*path, *live_part, now_ms, window_ms);
        if (!outcome) return std::unexpected(outcome.error());
        // Other outcomes changed no file that needs a commit, but they are still reported in the
        // returned list.
        if (outcome->kind == ContextWriteOutcome::Kind::Written) {
            auto committed = store::context_commit_agent(*cs, id, fmt::format("commune: live ({})", id));
            if (!committed) return std::unexpected(committed.error());
        }
        writes.push_back(StoreWrite{*outcome, StoreScope::Live});
    }
    // Without a project id the project part is left out silently here; ingest_note_text hands it
    // back as deferred.
    if (!project_id.empty() && !ingest_part_blank(project_part)) {
        auto path = store::context_project_context_path(*cs, project_id, id);
        if (!path) return std::unexpected(path.error());
        auto outcome = context_file_write(*path, *project_part, now_ms, window_ms);
        if (!outcome) return std::unexpected(outcome.error());
        if (outcome->kind == ContextWriteOutcome::Kind::Written) {
            auto committed = store::context_commit_project(*cs, project_id, fmt::format("commune: project ({})", id));
            if (!committed) return std::unexpected(committed.error());
        }
        writes.push_back(StoreWrite{*outcome, StoreScope::Project});
    }
    return writes;
}

store::IoResult<NoteIngest> ingest_note_text(std::string_view id, std::string_view project_id,
                                             std::string_view text, std::uint64_t now_ms,
                                             std::uint64_t window_ms) {
    auto parts = proto::split_context_envelope(text);
    auto writes = ingest_into_context_store(id, project_id, parts.live, parts.project, now_ms, window_ms);
    if (!writes) return std::unexpected(writes.error());
    NoteIngest out;
    out.outcomes = std::move(*writes);
    // The marker is stripped just for this blank test; the deferred text keeps it and is stripped
    // when it is finally ingested. The temporary string lives until the end of the condition, so
    // the trimmed view into it stays valid.
    if (project_id.empty() && parts.project &&
        !proto::trim_unicode_white_space(strip_checkpoint_marker(*parts.project)).empty())
        out.deferred = std::move(parts.project);
    return out;
}

store::IoResult<std::vector<IngestedNote>> ingest_drop_dir(const store::Path& dir, std::string_view id,
                                                           std::string_view project_id, std::uint64_t now_ms,
                                                           std::uint64_t window_ms) {
    std::vector<IngestedNote> notes;
    const auto commune_path = dir / note_file_name(id, NoteKind::Commune);
    for (const auto kind : {NoteKind::Commune, NoteKind::Signoff}) {
        const auto path = dir / note_file_name(id, kind);
        std::error_code ec;
        (void)std::filesystem::symlink_status(path, ec);
        // Any lookup error skips this kind, not just a missing file. The link itself is examined,
        // so a dangling symlink passes here and goes on to the read.
        if (ec) continue;
        auto text = sys::read_file_bounded(path, proto::limits::live_note_bytes);
        if (!text) return std::unexpected(ingest_io_error(text.error()));
        auto ingested = ingest_note_text(id, project_id, *text, now_ms, window_ms);
        if (!ingested) return std::unexpected(ingested.error());

        if (!ingested->deferred) {
            // Comes after the store writes: a crash in between means the note is ingested twice,
            // not lost.
            if (auto removed = sys::remove_file(path); !removed)
                return std::unexpected(ingest_io_error(removed.error()));
            notes.push_back(IngestedNote{std::move(ingested->outcomes), path, std::move(*text), kind, false});
            continue;
        }
        const auto slice = pending_project_slice(*ingested->deferred);
        const auto current = sys::read_file_bounded(commune_path, proto::limits::live_note_bytes);
        // If the commune file already holds exactly this slice, neither the write nor the log line
        // is repeated on later passes. For a commune note the write replaces the note itself,
        // dropping the live part that was just stored.
        if (!current || *current != slice) {
            if (auto written = store::write_atomic(commune_path, slice); !written)
                return std::unexpected(written.error());
            (void)proto::emit_line(fmt::format(
                "COMMUNE_PROJECT_DEFERRED:{}: project context un-committable now (unresolved project id) — "
                "preserved as a project-only pending commune slice for a later resolvable ingest",
                id));
        }
        // The signoff goes away after its slice is on disk. A commune note needs no removal, since
        // its path is the one the slice occupies.
        if (kind == NoteKind::Signoff) {
            if (auto removed = sys::remove_file(path); !removed)
                return std::unexpected(ingest_io_error(removed.error()));
        }
        notes.push_back(IngestedNote{std::move(ingested->outcomes), path, std::move(*text), kind, true});
    }
    return notes;
}

// Tries the removal directly and reads the error, so there is no gap between a check and the
// delete. True means a file was removed, false that there was none.
store::IoResult<bool> sweep_signoff_sentinel(const store::Path& dir, std::string_view id) {
    const auto path = dir / note_file_name(id, NoteKind::Signoff);
    auto removed = sys::remove_file(path);
    if (removed) {
        (void)proto::emit_line(fmt::format("SIGNOFF_SWEEP:{} (removed stale sentinel)", id));
        return true;
    }
    if (removed.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(ingest_io_error(removed.error()));
}

}  // namespace vyn::live
