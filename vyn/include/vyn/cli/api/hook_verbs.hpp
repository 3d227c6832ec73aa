// The endpoint hook verbs a harness calls around its session: who an endpoint
// is (`endpoint-info`), a context clear or compact that keeps the perch
// (`boundary`), history and digest lines from standard input (`history-log`,
// `digest-entry`), the end of a session (`session-end`), the resume context of
// a long-running agent (`psyche-download`) and the adapter's declared
// capability (`capability`). Each body runs after its caller proof where it
// has one; status and diagnostic lines go to standard error, one line each,
// and only a verb's payload goes to standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::runtime::manifest {
struct Manifest;
}
namespace vyn::store {
struct PsycheHostError;
struct CommuneIntent;
}  // namespace vyn::store

namespace vyn::cli::api {

// ---- endpoint-info ----------------------------------------------------

// The report of the given endpoint, or of the calling session's own perch
// when no id is given. NO_SELF or NO_ENDPOINT and 1 when there is none. The
// node key is made when this node has none yet.
int endpoint_info_command(const std::optional<std::string>& id);

// ---- boundary ---------------------------------------------------------

// Rebinds the perch to `to_session` at a clear or compact boundary; its
// spool, history and identity stay. Refusals change nothing; after the
// rebind every step is best effort.
int boundary_command(std::string_view id, std::string_view mode, std::string_view to_session);

// ---- history-log and digest-entry --------------------------------------

// The text of standard input, or of a test's own source.
using StdinText = std::function<std::string()>;

// Appends the input, trimmed at its end, as one line of `history.log`.
int history_log_command(std::string_view id, const StdinText& input);
// Appends the input, trimmed, to `digest.log` when it is a digest record,
// then asks the daemon's digest hub to re-project the endpoint; the request
// never waits and its outcome never changes the verb's.
int digest_entry_command(std::string_view id, const StdinText& input);

// Sends one "digest_reproject" request for the endpoint on the named digest
// socket and returns as soon as it is written; the hub answers nothing.
std::optional<std::string> digest_reproject(std::string_view socket_name, std::string_view id);

// ---- session-end ------------------------------------------------------

// Soft: withdraws `ready` and, when the endpoint is no longer live, its
// registry row; always 0. Erase: reaps stale workers, then removes the whole
// directory unless live child perches remain (CASCADE_GUARD and 1).
int session_end_command(std::string_view id, bool erase);

// ---- psyche-download --------------------------------------------------

// A drop file to hand over: where it is, and whether it was found outside
// the directory the adapter registers for it.
struct DropSlice {
    std::filesystem::path path;
    bool outside = false;
    bool operator==(const DropSlice&) const = default;
};
struct DropSlices {
    std::optional<DropSlice> commune;
    std::optional<DropSlice> signoff;
    bool operator==(const DropSlices&) const = default;
};
DropSlices find_drop_slices(const runtime::manifest::Manifest* manifest, std::string_view id,
                            const std::optional<std::filesystem::path>& endpoint_cwd,
                            const std::filesystem::path& current_dir);

// What the live context pipeline tells a resuming agent; the defaults are
// the pipeline's own, tests put their answers in.
struct PsycheContextDeps {
    std::function<std::optional<std::string>(std::string_view id, std::string_view kind,
                                             const std::optional<DropSlice>& slice)>
        unspooled_notice;
    std::function<std::optional<std::string>(std::string_view id, const std::optional<store::CommuneIntent>& intent,
                                             const std::optional<DropSlice>& commune, std::uint64_t now_ms)>
        never_ingested_notice;
    std::function<std::optional<std::string>(std::string_view id,
                                             const std::optional<store::PsycheHostError>& fault)>
        ingest_fault_notice;
    std::function<std::optional<std::string>(std::string_view id, const std::optional<std::string>& project,
                                             const std::optional<DropSlice>& commune,
                                             const std::optional<DropSlice>& signoff)>
        compose;
};
PsycheContextDeps psyche_context_deps_default();

// The resume context on standard output, notices on standard error, or
// "NO-CONTEXT:<id>" on standard error; always 0.
int psyche_download_command(std::string_view id, const runtime::manifest::Manifest* manifest);
int psyche_download_with(std::string_view id, const runtime::manifest::Manifest* manifest,
                         const PsycheContextDeps& deps);

// ---- capability and hints ---------------------------------------------

// The manifest's `hostable_types`, one per line on standard output, or
// NO_MANIFEST and 1 without a manifest.
int capability_command(const runtime::manifest::Manifest* manifest);

// The keyword hint to surface for a user message, or nothing.
std::optional<std::string> hint_for_message(const runtime::manifest::Manifest& manifest,
                                            const std::optional<std::string>& session_id,
                                            std::string_view message);

enum class HintMode { Full, Teaser };
std::string_view hint_mode_word(HintMode mode);  // "full", "teaser"

}  // namespace vyn::cli::api
