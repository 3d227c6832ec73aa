// Strike counting: consecutive failures per kind and consecutive bound kills
// (shared by both kinds) are counted against budgets; a used-up budget latches
// a text in the endpoint record's `psyche_host_error` until an Ok clears it.
#include <map>
#include <string>

#include <fmt/format.h>

#include "vyn/brain/pulse/pulse.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/info.hpp"

namespace vyn::brain::pulse {

namespace {

// Built anew from the three slots on each call. Empty slots are skipped and the text follows the
// order of the add calls: turn slot A and timeout slot C give "A | C". With nothing latched the
// reason is nullopt, not an empty text.
void persist_strikes(const PulseContext& ctx, const StrikeState& s) {
    std::map<std::string, std::string> slots;
    std::string reason;
    auto add = [&](std::string_view name, const std::optional<std::string>& slot) {
        if (!slot) return;
        slots.emplace(std::string(name), *slot);
        if (!reason.empty()) reason += " | ";
        reason += *slot;
    };
    add("turn", s.turn_slot);
    add("ingest", s.ingest_slot);
    add("timeout", s.timeout_slot);
    // A missing or unreadable record makes this do nothing.
    (void)store::info_set_psyche_host_error(
        ctx.endpoint_dir(), slots.empty() ? std::nullopt : std::optional<std::string>(reason), slots);
}

std::optional<std::string>& kind_slot(StrikeState& s, StrikeKind kind) {
    return kind == StrikeKind::Turn ? s.turn_slot : s.ingest_slot;
}

std::uint32_t& kind_failures(StrikeState& s, StrikeKind kind) {
    return kind == StrikeKind::Turn ? s.turn_failures : s.ingest_failures;
}

}  // namespace

// Looked up at each call, with 3 when the tunable yields no number. The test is count >= budget,
// so a budget of 0 or 1 latches on the first failure.
std::uint32_t turn_strike_budget() {
    return static_cast<std::uint32_t>(proto::tunable_number("VYN_PSYCHE_TURN_STRIKE_BUDGET").value_or(3));
}

std::uint32_t timeout_strike_budget() {
    return static_cast<std::uint32_t>(proto::tunable_number("VYN_PSYCHE_TIMEOUT_STRIKE_BUDGET").value_or(10));
}

void record_strike(PulseContext& ctx, StrikeKind kind, const PulseOutcome& outcome) {
    // Held until the return, so that counting, latching and writing the record form one step.
    // ctx.diag therefore runs under this lock.
    std::lock_guard lock(ctx.strikes_lock);
    StrikeState& s = ctx.strikes;
    const auto word = strike_kind_word(kind);
    switch (outcome.kind) {
        case PulseOutcome::Kind::NotRun:
            // A pulse that did not run neither ends nor lengthens a row of failures, and nothing
            // is written.
            return;
        case PulseOutcome::Kind::Ok:
            // An Ok of either kind ends the shared timeout row, but it clears failures and latch
            // of its own kind only: an ingest Ok leaves a latched turn slot standing.
            s.timeouts = 0;
            s.timeout_slot.reset();
            kind_failures(s, kind) = 0;
            kind_slot(s, kind).reset();
            break;
        case PulseOutcome::Kind::TimedOut: {
            if (s.timeouts < UINT32_MAX) ++s.timeouts;
            const auto budget = timeout_strike_budget();
            ctx.diag(fmt::format("PSYCHE_TIMEOUT:{} ({} kill {}/{}): {}", ctx.id, word, s.timeouts, budget,
                                 outcome.detail));
            if (s.timeouts >= budget) {
                s.timeout_slot =
                    fmt::format("psyche {} timed out {}x consecutively (bound kills, not a defect): {}", word,
                                s.timeouts, outcome.detail);
                s.timeouts = 0;
            }
            break;
        }
        case PulseOutcome::Kind::Failed: {
            // Timeouts do not reset this count. With a budget of 3, the sequence fail, timeout,
            // fail, fail latches on the last one.
            auto& count = kind_failures(s, kind);
            if (count < UINT32_MAX) ++count;
            const auto budget = turn_strike_budget();
            ctx.diag(fmt::format("PSYCHE_TURN_FAIL:{} ({} strike {}/{}): {}", ctx.id, word, count, budget,
                                 outcome.detail));
            if (count >= budget) {
                // count refers to the stored counter, so the text must be built before the reset.
                // The latch stays while counting starts again.
                kind_slot(s, kind) =
                    fmt::format("psyche {} failed {}x consecutively: {}", word, count, outcome.detail);
                count = 0;
            }
            break;
        }
    }
    persist_strikes(ctx, s);
}

void clear_strikes(PulseContext& ctx, StrikeKind kind) {
    record_strike(ctx, kind, PulseOutcome::ok());
}

// Restores the latched texts, not the counts. It has to run before the first outcome is recorded,
// because persist_strikes builds the record from memory and would write it without the earlier
// latches.
void seed_strikes(PulseContext& ctx) {
    auto record = store::info_read(ctx.endpoint_dir());
    if (!record || !record->psyche_host_error) return;
    std::lock_guard lock(ctx.strikes_lock);
    for (const auto& [name, text] : record->psyche_host_error->slots) {
        if (name == "turn") {
            ctx.strikes.turn_slot = text;
        } else if (name == "ingest") {
            ctx.strikes.ingest_slot = text;
        } else if (name == "timeout") {
            ctx.strikes.timeout_slot = text;
        } else {
            ctx.diag(fmt::format(
                "PSYCHE_SLOT_UNKNOWN:{} (ignored, not seeded — this binary owns no latch that clears it): {}",
                ctx.id, name));
        }
    }
}

}  // namespace vyn::brain::pulse
