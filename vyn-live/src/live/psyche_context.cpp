/*
 * Builds the context text for an endpoint and the notices that warn when that text may be out of
 * date. compose_psyche_context gathers the role, the stored live and project contexts and the
 * notes still lying on disk, wraps each in a tag and joins them, durable parts first. A source
 * that cannot be read is treated as absent instead of failing the whole. The notice functions work
 * independently of it and return nothing unless their own condition holds.
 */
#include "vyn/live/live/psyche_context.hpp"

#include <fmt/format.h>

#include "vyn/live/live/ingest.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/context/context_store.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::live {

namespace {

// Keeps leading white space and cuts the trailing part, using where the trimmed view sits inside
// the text: for "  a b " the offset is 2 and the size 3, so the first 5 bytes stay.
std::string_view compose_trim_end(std::string_view text) {
    const auto trimmed = proto::trim_unicode_white_space(text);
    // Must precede the pointer subtraction, as an empty result need not point into text.
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// A present but empty text still yields its tags around an empty line, which is enough to make the
// composed context non-empty.
void compose_block(std::string& out, std::string_view tag, const std::optional<std::string>& text) {
    if (!text) return;
    out += fmt::format("<{}>\n{}\n</{}>\n", tag, compose_trim_end(*text), tag);
}

// A file of the store read whole; an id that breaks the endpoint-id rule
// names no file, so no text can point the read elsewhere.
std::optional<std::string> compose_read(const store::Path& path) {
    // Missing, unreadable and failed bounded reads all end as nullopt; the caller cannot tell them
    // apart.
    auto text = sys::read_file_bounded(path, proto::limits::context_file_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The error_code overload does not throw on a filesystem error, and such an error counts as no
// file.
bool compose_file_exists(const store::Path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

// Reads the note at the moment of composing, so one that vanished or turned blank since it was
// found adds nothing. The tag carries its state, for example pending-commune or unspooled-signoff.
void append_pending_note_block(std::string& out, std::string_view name, const std::optional<PendingNote>& note) {
    if (!note) return;
    auto text = sys::read_file_bounded(note->path, proto::limits::live_note_bytes);
    if (!text) return;
    // body is a view into this string, which therefore has to outlive the formatting below.
    const auto stripped = strip_checkpoint_marker(*text);
    const auto body = proto::trim_unicode_white_space(stripped);
    if (body.empty()) return;
    const auto tag = fmt::format("{}-{}", note->unspooled ? "unspooled" : "pending", name);
    out += fmt::format("<{}>\n", tag);
    if (note->unspooled) {
        out += fmt::format(
            "This was written outside the endpoint's registered drop dir and was NEVER ingested, so the durable "
            "context above is STALE — it does not include any of what follows, and will not until this file is "
            "dropped in the watched dir. Source: {}\n",
            note->path.string());
    }
    out += fmt::format("{}\n</{}>\n", body, tag);
}

std::optional<std::string> compose_psyche_context(const LiveHooks& hooks, std::string_view id,
                                                  std::string_view project_id,
                                                  const std::optional<PendingNote>& commune,
                                                  const std::optional<PendingNote>& signoff) {
    std::optional<std::string> role, live, project;
    // The id is validated before it becomes part of a path or reaches the role hook. If either
    // check fails the stored parts are skipped, yet pending notes can still produce a context.
    if (auto root = store::tracked_dir(); root && proto::validate_endpoint_id(id)) {
        if (hooks.read_live_role) role = hooks.read_live_role(*root, id);
        live = compose_read(store::live_context_file(*root, id));
        if (!project_id.empty() && proto::validate_endpoint_id(project_id))
            project = compose_read(store::project_context_file(*root, project_id, id));
    }
    std::string out;
    compose_block(out, "live-role", role);
    compose_block(out, "live-context", live);
    compose_block(out, "project-context", project);
    // The warning inside an unspooled note speaks of the "context above", so the notes have to
    // follow the durable blocks.
    append_pending_note_block(out, "commune", commune);
    append_pending_note_block(out, "signoff", signoff);
    // Returning here also keeps the history free of a download entry when there was nothing to
    // hand over.
    if (out.empty()) return std::nullopt;
    if (hooks.history_append)
        hooks.history_append(id, "psyche_download", "downloaded Psyche context (role/live/project)");
    return out;
}

std::optional<std::string> unspooled_note_notice(std::string_view id, std::string_view name,
                                                 const std::optional<PendingNote>& note) {
    // The file must still exist, because the notice tells the reader to open it.
    if (!note || !note->unspooled || !compose_file_exists(note->path)) return std::nullopt;
    return fmt::format(
        "COMMUNE_UNSPOOLED:{}: this {} was written outside the endpoint's registered drop dir, so it was NEVER "
        "ingested and the durable context below does not contain it — nothing failed, which is why nothing "
        "reported it. Read it directly: {}",
        id, name, note->path.string());
}

std::optional<std::string> ingest_fault_notice(std::string_view id,
                                               const std::optional<store::PsycheHostError>& error) {
    if (!error) return std::nullopt;
    // Faults recorded under other slots are ignored here. The text comes from this slot, while the
    // attempt count and time belong to the error record as a whole.
    const auto slot = error->slots.find("ingest");
    if (slot == error->slots.end()) return std::nullopt;
    return fmt::format(
        "COMMUNE_INGEST_FAULT:{}: this endpoint's commune ingest is FAILING and the fault          still stands "
        "({}; {} consecutive attempt{}; last at {}), so a commune you          dropped may have been picked up "
        "and then failed to reach the durable tiers — treat          the context below as possibly BEHIND your "
        "last commune, and re-state anything you          cannot see in it.",
        id, slot->second, error->attempts, error->attempts == 1 ? "" : "s", error->ts);
}

// Silent without an intent, while the commune file exists, or until the budget has run out.
std::optional<std::string> never_ingested_notice(std::string_view id,
                                                 const std::optional<store::CommuneIntent>& intent,
                                                 const std::optional<PendingNote>& commune, std::uint64_t now_ms) {
    if (!intent) return std::nullopt;
    if (commune && compose_file_exists(commune->path)) return std::nullopt;
    // A clock that stands behind the start time gives 0 instead of wrapping to a huge unsigned
    // value that would raise the notice at once.
    const std::uint64_t elapsed = now_ms > intent->started_ms ? now_ms - intent->started_ms : 0;
    // Saturating: a budget beyond reach never runs out.
    const std::uint64_t budget_ms =
        intent->budget_secs > UINT64_MAX / 1000 ? UINT64_MAX : intent->budget_secs * 1000;
    // Reaching the budget exactly is still in time: with a start at 10000 ms and 60 s allowed,
    // 70000 gives no notice and 70001 does.
    if (elapsed <= budget_ms) return std::nullopt;
    return fmt::format(
        "COMMUNE_NEVER_INGESTED:{}: a commune was expected from the {} fire and never          arrived — the "
        "summarizer was killed at its {}s bound before writing anything, so          there is no file to recover "
        "and the durable context below does NOT include that          work. You may be resuming STALE.",
        id, intent->trigger, intent->budget_secs);
}

}  // namespace vyn::live
