#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "vyn/brain/pulse/live_pipeline.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/api/hook_verbs.hpp"
#include "vyn/live/live/psyche_context.hpp"
#include "vyn/cli/api/reporting.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/commune/commune_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/project_identity.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli::api {

namespace {

std::optional<DropSlice> pd_slice(const std::optional<std::filesystem::path>& endpoint_cwd,
                                  const std::filesystem::path& current_dir, const std::optional<std::string>& dir,
                                  const std::string& file_name) {
    std::optional<std::filesystem::path> second;
    if (!current_dir.empty()) second = current_dir;
    auto found = drop_file_locate(endpoint_cwd, second, dir, file_name);
    if (!found) return std::nullopt;
    return DropSlice{found->path, found->source == 1};
}

std::optional<live::PendingNote> pd_pending(const std::optional<DropSlice>& slice) {
    if (!slice) return std::nullopt;
    return live::PendingNote{slice->path, slice->outside};
}

std::uint64_t pd_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

DropSlices find_drop_slices(const runtime::manifest::Manifest* manifest, std::string_view id,
                            const std::optional<std::filesystem::path>& endpoint_cwd,
                            const std::filesystem::path& current_dir) {
    DropSlices slices;
    if (!manifest) return slices;
    slices.commune =
        pd_slice(endpoint_cwd, current_dir, manifest->session.commune_dir, fmt::format("{}-commune.md", id));
    slices.signoff =
        pd_slice(endpoint_cwd, current_dir, manifest->session.signoff_dir, fmt::format("{}-signoff.md", id));
    return slices;
}

PsycheContextDeps psyche_context_deps_default() {
    PsycheContextDeps deps;
    deps.unspooled_notice = [](std::string_view id, std::string_view kind, const std::optional<DropSlice>& slice) {
        return live::unspooled_note_notice(id, kind, pd_pending(slice));
    };
    deps.never_ingested_notice = [](std::string_view id, const std::optional<store::CommuneIntent>& intent,
                                    const std::optional<DropSlice>& commune, std::uint64_t now_ms) {
        return live::never_ingested_notice(id, intent, pd_pending(commune), now_ms);
    };
    deps.ingest_fault_notice = [](std::string_view id, const std::optional<store::PsycheHostError>& fault) {
        return live::ingest_fault_notice(id, fault);
    };
    deps.compose = [](std::string_view id, const std::optional<std::string>& project,
                      const std::optional<DropSlice>& commune, const std::optional<DropSlice>& signoff) {
        return live::compose_psyche_context(brain::pulse::live_hooks_default(), id, project.value_or(std::string()),
                                            pd_pending(commune), pd_pending(signoff));
    };
    return deps;
}

int psyche_download_command(std::string_view id, const runtime::manifest::Manifest* manifest) {
    return psyche_download_with(id, manifest, psyche_context_deps_default());
}

int psyche_download_with(std::string_view id, const runtime::manifest::Manifest* manifest,
                         const PsycheContextDeps& deps) {
    std::optional<store::Path> dir;
    if (auto found = store::endpoint_dir(id)) dir = *found;
    std::optional<store::InfoJson> record;
    if (dir) record = store::info_read(*dir);

    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> project;
    if (record && record->cwd) {
        cwd = std::filesystem::path(*record->cwd);
        project = store::project_id_for_dir(*cwd);
    }
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) here.clear();

    const auto slices = find_drop_slices(manifest, id, cwd, here);
    std::optional<store::CommuneIntent> intent;
    if (dir) intent = store::commune_intent_load(*dir);

    for (const auto& notice : {deps.unspooled_notice(id, "commune", slices.commune),
                               deps.unspooled_notice(id, "signoff", slices.signoff),
                               deps.never_ingested_notice(id, intent, slices.commune, pd_now_ms())})
        if (notice) (void)proto::emit_line(*notice);

    const auto fault = deps.ingest_fault_notice(id, record ? record->psyche_host_error : std::nullopt);
    const auto context = deps.compose(id, project, slices.commune, slices.signoff);
    if (!context) {
        if (fault) (void)proto::emit_line(*fault);
        (void)proto::emit_line(fmt::format("NO-CONTEXT:{}", id));
        return 0;
    }
    std::string out;
    if (fault) out = *fault + "\n";
    out += *context;
    // Standard output gone ends the verb silently.
    (void)sys::write_std(sys::StdStream::Out, out);
    return 0;
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_psyche_download(Command& cmd) {
    cmd.arg(positional(&PsycheDownload::id).required());
    auth_flags_define(cmd);
    cmd.about(
        "Emit the agent's resume context (durable role/live/project tiers + any not-yet-synthesized "
        "commune/signoff drop as pending slices) to stdout, for the harness adapter's SessionStart hook to "
        "inject as additional context");
}

}  // namespace vyn::cli::api_verb
