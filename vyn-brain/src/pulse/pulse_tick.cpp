// One tick of a long-running agent's worker, the turn-due decision over its
// markers, and the worker loop on the deadline anchor's grid.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "vyn/brain/pulse/pulse.hpp"
#include "vyn/store/commune/commune_intent.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::brain::pulse {

namespace {

constexpr std::chrono::milliseconds stop_slice{10};

enum class SentinelReading { Birth, Mtime, Unreadable };

struct IngestResult {
    PulseOutcome outcome;
    std::vector<IngestedEntry> entries;
};

IngestResult ingest_drop_dirs(PulseContext& ctx, const std::optional<std::string>& cwd,
                              const std::string& project_anchor) {
    std::vector<std::string> dirs;
    for (const auto& d : {ctx.commune_dir, ctx.signoff_dir}) {
        if (d && std::find(dirs.begin(), dirs.end(), *d) == dirs.end()) dirs.push_back(*d);
    }
    IngestResult result;
    std::optional<std::string> first_error;
    for (const auto& dir : dirs) {
        auto resolved = resolve_drop_dir(dir, cwd);
        if (!resolved) {
            warn_once(ctx, "ingest:" + ctx.id,
                      fmt::format(
                          "DROP_INGEST_SKIP:{}: relative drop dir {} has no endpoint cwd to resolve against "
                          "— context ingest skipped until bind records a cwd",
                          ctx.id, dir));
            continue;
        }
        auto got = ctx.live->ingest_dir(ctx.id, *resolved, project_anchor, ctx.now_ms(),
                                        ctx.config.protection_window_ms);
        if (!got) {
            const auto text = "ingest: " + got.error();
            ctx.diag(fmt::format("PSYCHE_INGEST_FAIL:{}: {}", ctx.id, text));
            emit_io_event(ctx, "COMMUNE_FAIL", text);
            if (!first_error) first_error = text;
            continue;
        }
        for (auto& entry : *got) {
            if (!entry.stale && !entry.duplicate) emit_io_event(ctx, "COMMUNE", entry.text);
            result.entries.push_back(std::move(entry));
        }
    }
    const bool fresh = std::any_of(result.entries.begin(), result.entries.end(),
                                   [](const IngestedEntry& e) { return !e.stale && !e.duplicate; });
    if (fresh) store::commune_intent_clear(ctx.endpoint_dir());
    if (first_error) {
        result.outcome = PulseOutcome::failed(*first_error);
    } else if (result.entries.empty()) {
        result.outcome = PulseOutcome::not_run();
    } else {
        result.outcome = PulseOutcome::ok();
    }
    return result;
}

void rest_heartbeat(PulseContext& ctx, std::string_view session_id) {
    const auto dir = ctx.endpoint_dir();
    auto record = store::info_read(dir);
    if (!record) return;
    const std::string state = record->rest_state.value_or("active");
    const auto now = ctx.now_ms();
    if (state == "active") {
        (void)store::info_touch_last_active(dir, now);
    } else if (state == "dormant" && ctx.hooks.rest_tick) {
        const std::string session(session_id);
        ctx.hooks.rest_tick(ctx.id, now, ctx.config.auto_suspend_after_ms,
                            [&ctx, session](std::string_view) -> std::optional<std::string> {
                                auto synced = commune_sync(ctx, session, "rest-transition");
                                if (!synced) return synced.error().text;
                                return std::nullopt;
                            });
    }
}

}  // namespace

TurnDue turn_due(const PulseContext& ctx) {
    const auto dir = ctx.endpoint_dir();
    TurnDue result;
    const auto edge = dir / ".echo-edge";
    if (sys::entry_kind(edge, false).value_or(sys::EntryKind::Missing) != sys::EntryKind::Missing) {
        (void)sys::remove_file(edge);
        result.due = true;
    }
    const auto sentinel = dir / ".more-done";
    std::optional<SentinelReading> fired;
    if (auto stamp = ctx.hooks.file_stamp(sentinel)) {
        const auto now = static_cast<std::int64_t>(ctx.now_ms());
        std::optional<std::int64_t> at = stamp->birth_ms ? stamp->birth_ms : stamp->modified_ms;
        const auto reading = stamp->birth_ms ? SentinelReading::Birth : SentinelReading::Mtime;
        const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(turn_window).count();
        if (!at || *at > now) {
            (void)sys::remove_file(sentinel);
            fired = SentinelReading::Unreadable;
        } else if (now - *at < window) {
            result.echo_wait = std::chrono::milliseconds(window - (now - *at));
        } else {
            (void)sys::remove_file(sentinel);
            fired = reading;
        }
    }
    if (fired == SentinelReading::Mtime) {
        warn_once(
            ctx, "turn-echo-age-mtime:" + ctx.id,
            fmt::format("TURN_ECHO_AGE_MTIME:{}: this filesystem carries no creation time for the turn "
                        "sentinel — the window is measured from the MOST RECENT reported turn end (mtime) "
                        "instead of the oldest un-fired one (birthtime), so work-driven echoes land later "
                        "than the window nominally promises",
                        ctx.id));
    } else if (fired == SentinelReading::Unreadable) {
        warn_once(
            ctx, "turn-echo-age-unreadable:" + ctx.id,
            fmt::format("TURN_ECHO_AGE_UNREADABLE:{}: the turn sentinel's age could not be read (metadata "
                        "failure, or a stamp in the future from clock skew) — FIRED anyway rather than "
                        "skipped, because an echo we cannot justify skipping is cheaper than a context delta "
                        "we silently drop",
                        ctx.id));
    }
    if (fired) result.due = true;
    return result;
}

TickReport pulse_tick(PulseContext& ctx, std::string_view session_id) {
    TickReport report;
    rest_heartbeat(ctx, session_id);

    const auto dir = ctx.endpoint_dir();
    auto record = store::info_read(dir);
    const std::optional<std::string> cwd = record ? record->cwd : std::nullopt;
    const auto anchor = project_anchor_for(ctx, cwd);

    auto ingested = ingest_drop_dirs(ctx, cwd, anchor);
    report.ingest = std::move(ingested.outcome);
    report.entries = std::move(ingested.entries);

    auto due = turn_due(ctx);
    report.echo_wait = due.echo_wait;
    if (!due.due) {
        report.turn = PulseOutcome::not_run();
        return report;
    }

    PulseOutcome turn = PulseOutcome::not_run();
    if (ctx.manifest_copy()->session.psyche_resume) {
        (void)store::info_set_psyche_role_absent(dir, std::nullopt);
        turn = psyche_turn(ctx, session_id, "<pulse/>\n");
    } else {
        warn_once(
            ctx, "psyche-role:" + ctx.id,
            fmt::format("PSYCHE_ROLE_ABSENT:{}: manifest declares no [session.psyche_resume] role — psyche "
                        "turns skipped (no strikes; declare the role to enable them)",
                        ctx.id));
        (void)store::info_set_psyche_role_absent(dir, std::string("psyche_resume"));
    }

    auto boundary = store::take_boundary_echo(dir);
    const std::string sync_session = boundary ? *boundary : std::string(session_id);
    auto synced = commune_sync(ctx, sync_session, boundary ? "boundary" : "pulse");
    PulseOutcome sync = PulseOutcome::ok();
    if (!synced) {
        ctx.diag(fmt::format("PSYCHE_COMMUNE_SYNC_FAIL:{}: {}", ctx.id, synced.error().text));
        sync = synced.error().timed_out ? PulseOutcome::timed_out("commune-sync: " + synced.error().text)
                                        : PulseOutcome::failed("commune-sync: " + synced.error().text);
    }
    const bool turn_bad =
        turn.kind == PulseOutcome::Kind::TimedOut || turn.kind == PulseOutcome::Kind::Failed;
    report.turn = turn_bad ? std::move(turn) : std::move(sync);
    return report;
}

void pulse_worker_run(PulseContext& ctx, std::string_view session_id, const std::atomic<bool>& stop,
                      store::AnchorMode mode) {
    const std::string key = session_id.empty() ? std::string("pulse") : std::string(session_id);
    const auto start = ctx.now_ms();
    auto opened = store::deadline_anchor_open_in(ctx.home, key, ctx.config.pulse_period_ms, mode, start);
    const store::DeadlineAnchor anchor =
        opened ? *opened
               : store::DeadlineAnchor{start, std::max<std::uint64_t>(ctx.config.pulse_period_ms, 1)};
    std::uint64_t next_due = store::deadline_first_at_or_after(anchor, start);
    auto fingerprint = manifest_fingerprint(ctx);
    seed_strikes(ctx);

    while (true) {
        if (stop.load()) return;
        const auto now = ctx.now_ms();
        if (now < next_due) {
            auto left = std::chrono::milliseconds(next_due - now);
            while (left.count() > 0) {
                if (stop.load()) return;
                const auto slice = std::min(left, stop_slice);
                std::this_thread::sleep_for(slice);
                left -= slice;
            }
            continue;
        }
        manifest_refresh(ctx, fingerprint);
        auto report = pulse_tick(ctx, session_id);
        if (report.ingest.kind != PulseOutcome::Kind::NotRun)
            record_strike(ctx, StrikeKind::Ingest, report.ingest);
        if (report.turn.kind != PulseOutcome::Kind::NotRun) record_strike(ctx, StrikeKind::Turn, report.turn);
        const auto after = ctx.now_ms();
        next_due = store::deadline_next_after(anchor, next_due, after);
        if (report.echo_wait) {
            const auto wait = static_cast<std::uint64_t>(report.echo_wait->count());
            const std::uint64_t woke = after > UINT64_MAX - wait - 1 ? UINT64_MAX : after + wait + 1;
            next_due = std::min(next_due, woke);
        }
    }
}

}  // namespace vyn::brain::pulse
