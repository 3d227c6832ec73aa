// The commune sync (ask the adapter's `[session.echo_commune]` role for a
// brief of where the agent's work stands and fold it into the live context),
// the signoff that ends a live endpoint's presence, and the host's small
// operations around a worker.
#include <fmt/format.h>

#include "vyn/brain/pulse/pulse.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/commune/commune_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::brain::pulse {

std::expected<void, SyncError> commune_sync(PulseContext& ctx, std::string_view session_id,
                                            std::string_view source) {
    const auto manifest = ctx.manifest_copy();
    if (!manifest->session.echo_commune) {
        warn_once(ctx, "echo-role:" + ctx.id,
                  fmt::format(
                      "ECHO_ROLE_ABSENT:{}: manifest declares no [session.echo_commune] role — commune-sync "
                      "skipped (the role is optional)",
                      ctx.id));
        return {};
    }
    const auto dir = ctx.endpoint_dir();
    auto record = store::info_read(dir);
    const std::optional<std::string> cwd = record ? record->cwd : std::nullopt;
    const auto anchor = project_anchor_for(ctx, cwd);

    runtime::TemplateVars vars;
    vars["id"] = ctx.id;
    vars["session_id"] = std::string(session_id);
    if (record && record->home_subnet && !record->home_subnet->empty()) vars["subnet"] = *record->home_subnet;

    runtime::Runtime runner = *ctx.runtime_copy();
    if (cwd) runner = runtime::runtime_with_cwd(std::move(runner), *cwd);
    runner = runtime::runtime_with_endpoint_id(std::move(runner), ctx.id);

    std::string history;
    if (manifest->history) {
        history = ctx.live->read_history(
            LiveCall{runner, vars, runtime::manifest::invocation_budget(std::nullopt)});
    }

    const auto budget =
        runtime::manifest::invocation_budget(manifest->session.echo_commune->invocation_budget_secs);
    store::commune_intent_save(dir, store::CommuneIntent{std::string(source), ctx.now_ms(),
                                                         static_cast<std::uint64_t>(budget.count())});

    auto brief = ctx.live->echo(LiveCall{runner, vars, budget}, ctx.id, history);
    if (!brief) return std::unexpected(SyncError{brief.error().text, brief.error().timed_out});

    auto routed =
        ctx.live->ingest_brief(ctx.id, *brief, anchor, ctx.now_ms(), ctx.config.protection_window_ms);
    if (!routed) {
        emit_io_event(ctx, "COMMUNE_FAIL", "echo brief route failed: " + routed.error());
        return std::unexpected(SyncError{routed.error(), false});
    }
    if (routed->project_slice_discarded) {
        ctx.diag(
            fmt::format("ECHO_PROJECT_UNROUTABLE:{}: project slice discarded (no project anchor)", ctx.id));
    }
    emit_io_event(ctx, "COMMUNE", *brief);
    store::commune_intent_clear(dir);
    clear_strikes(ctx, StrikeKind::Turn);
    return {};
}

std::expected<SignoffDone, std::string> signoff(PulseContext& ctx,
                                                const std::optional<std::string>& session_id) {
    std::optional<std::string> echo_error;
    if (session_id) {
        if (auto synced = commune_sync(ctx, *session_id, "signoff"); !synced)
            echo_error = synced.error().text;
    }

    std::optional<std::string> teardown_error;
    const auto dir = ctx.endpoint_dir();
    // Ownership first: a late signoff of an older session must not take down
    // the readiness marker of the session that holds the endpoint now.
    auto record = store::info_read(dir);
    const bool ours = !record || !session_id || record->session_id == *session_id;
    if (ours) {
        if (auto removed = sys::remove_file(store::ready_marker_in(dir));
            !removed && removed.error() != std::errc::no_such_file_or_directory) {
            teardown_error = removed.error().message();
        }
    }
    auto marked = store::info_mark_suspended(
        dir, session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
    if (marked && *marked) {
        (void)store::registry_remove(ctx.id, ctx.endpoint_root);
    } else {
        ctx.diag(fmt::format("SIGNOFF_OFFLINE_SKIP:{}: perch absent or taken by a newer session — leaving it",
                             ctx.id));
    }

    if (echo_error) return std::unexpected("echo failed during signoff: " + *echo_error);
    if (teardown_error) return std::unexpected("teardown failed during signoff: " + *teardown_error);
    return SignoffDone{session_id.has_value(), true};
}

void signoff_sweep(PulseContext& ctx) {
    if (ctx.signoff_dir) ctx.live->signoff_sweep(ctx.id, std::filesystem::path(*ctx.signoff_dir));
}

void mark_offline(const std::filesystem::path& endpoint_dir, const std::optional<std::string>& session_id) {
    (void)store::info_mark_suspended(
        endpoint_dir, session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
}

}  // namespace vyn::brain::pulse
