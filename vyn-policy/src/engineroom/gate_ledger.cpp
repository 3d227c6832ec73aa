/*
 * Throttles attempts at a code through a stored count of failures, with a lockout that doubles on
 * each failure up to a limit. A run locks the ledger, asks the judge only when no lockout is in
 * force, turns the attempt into a verdict, applies that to the ledger and saves it before handing
 * the verdict back. Evaluation itself changes nothing, and the time is passed in rather than read
 * from a clock. A last step maps the verdict to the outcome of a bring-up.
 */
#include "vyn/policy/engineroom/gate_ledger.hpp"

#include <algorithm>
#include <limits>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/locked_update.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

template <>
struct vyn::proto::Codec<vyn::policy::engineroom::GateLedger> {
    using R = vyn::policy::engineroom::GateLedger;
    // Both fields fall back to zero when absent, so an empty object reads as a ledger without
    // failures.
    static constexpr auto fields = std::tuple{
        field("failures", &R::failures, always, default_empty),
        field("last_failure_ms", &R::last_failure_ms, always, default_empty),
    };
};

namespace vyn::policy::engineroom {

namespace {

constexpr std::uint64_t gate_first_lockout_ms = 1'000;
constexpr std::uint64_t gate_longest_lockout_ms = 3'600'000;

constexpr store::WholeFileFormat<GateLedger> ledger_format{
    .parse = gate_ledger_parse, .render = gate_ledger_render, .missing = nullptr, .durable = false};

// The time left in the ledger's lockout at now; 0 when it is not locked out.
std::uint64_t lockout_left_ms(const GateLedger& ledger, std::uint64_t now_ms) {
    if (ledger.failures == 0) return 0;
    const std::uint64_t backoff = gate_backoff_ms(ledger.failures);
    // A clock behind the last failure counts as no time elapsed.
    const std::uint64_t elapsed = now_ms > ledger.last_failure_ms ? now_ms - ledger.last_failure_ms : 0;
    // After 3 failures the lockout is 4000 ms: with the last one at 10000, a call at 11500 has
    // 2500 left, and at 14000 the next attempt is let through.
    return elapsed < backoff ? backoff - elapsed : 0;
}

}  // namespace

// The first failure gives 1000 ms, the second 2000, the third 4000. The twelfth gives 2048000; the
// thirteenth would give 4096000 and is cut to 3600000.
std::uint64_t gate_backoff_ms(std::uint32_t failures) {
    if (failures == 0) return 0;
    // Shifting a 64-bit value by 64 or more is undefined, so the exponent is bounded; the longest
    // lockout is reached well before 32.
    const unsigned exponent = std::min<std::uint32_t>(failures - 1, 32);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t factor = std::uint64_t{1} << exponent;
    // Dividing the maximum tests for overflow without causing it. With these constants the largest
    // product, 1000 times 2 to the 32nd, still fits.
    const std::uint64_t lockout =
        factor > max / gate_first_lockout_ms ? max : gate_first_lockout_ms * factor;
    return std::min(lockout, gate_longest_lockout_ms);
}

// The lockout is checked first, so even a correct code is answered with GateLocked while it runs.
GateVerdict gate_evaluate(const GateLedger& ledger, std::uint64_t now_ms, GateAttempt attempt) {
    if (const std::uint64_t left = lockout_left_ms(ledger, now_ms); left > 0) return GateLocked{left};
    switch (attempt) {
        case GateAttempt::NoAttempt:
            return GateUncounted{};
        case GateAttempt::Correct:
            return GateAllowed{};
        case GateAttempt::Wrong:
            break;
    }
    // The count stays at its maximum, since wrapping round to 0 would lift the lockout.
    const std::uint32_t count = ledger.failures == std::numeric_limits<std::uint32_t>::max()
                                    ? ledger.failures
                                    : ledger.failures + 1;
    // The brute-force flag is first set on the fourth failure in a row, together with a lockout of
    // 8000 ms.
    return GateFailed{count, gate_backoff_ms(count), count > 3};
}

// Success wipes the count and a failure restarts the lockout from now. The other verdicts change
// nothing, so asking during a lockout does not prolong it.
void gate_ledger_apply(GateLedger& ledger, const GateVerdict& verdict, std::uint64_t now_ms) {
    if (std::holds_alternative<GateAllowed>(verdict)) {
        ledger = GateLedger{};
    } else if (const auto* failed = std::get_if<GateFailed>(&verdict)) {
        ledger.failures = failed->failures;
        ledger.last_failure_ms = now_ms;
    }
}

std::expected<GateLedger, std::string> gate_ledger_parse(std::string_view text) {
    auto doc = store::parse_stored_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    auto ledger = proto::decode_record<GateLedger>(*doc);
    if (!ledger) return std::unexpected(ledger.error().text());
    return *ledger;
}

std::expected<std::string, std::string> gate_ledger_render(const GateLedger& ledger) {
    try {
        return proto::encode_record(ledger).dump(2);
    } catch (const proto::Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Here a damaged file reads as an empty ledger; gate_ledger_run does not go through this function
// but works on the store it has locked.
GateLedger gate_ledger_load(const store::Path& path) {
    auto text = store::read_document(path);
    if (!text) return {};
    return gate_ledger_parse(*text).value_or(GateLedger{});
}

std::expected<void, std::string> gate_ledger_save_at(const store::Path& path, const GateLedger& ledger) {
    return store::with_error_text(store::locked_save(path, ledger_format, ledger));
}

GateLedger bring_up_gate_ledger_load() {
    auto path = store::engine_room_gate_path();
    if (!path) return {};
    return gate_ledger_load(*path);
}

std::expected<void, std::string> bring_up_gate_ledger_save(const GateLedger& ledger) {
    auto path = store::engine_room_gate_path();
    if (!path) return std::unexpected(path.error().text());
    return gate_ledger_save_at(*path, ledger);
}

// The judge is called while the lock is held, so it must not run or save the same ledger itself.
std::expected<GateVerdict, std::string> gate_ledger_run(const store::Path& path, std::uint64_t now_ms,
                                                        const std::function<GateAttempt()>& judge) {
    // Held from the load to the save: a second attempt waits here and then
    // sees the count this one wrote.
    auto held = store::lock_store(path, ledger_format);
    if (!held) return std::unexpected(held.error().text());
    // A reference, not a copy: the changes applied below must land in the held store, because that
    // is what save writes.
    GateLedger& ledger = held->store();
    // A locked ledger is never shown the code: the judge is not even asked.
    const GateAttempt attempt = lockout_left_ms(ledger, now_ms) > 0 ? GateAttempt::NoAttempt : judge();
    // Uses the same now_ms as the check above, so an attempt held back by the lockout ends as
    // GateLocked and not as GateUncounted.
    const GateVerdict verdict = gate_evaluate(ledger, now_ms, attempt);
    gate_ledger_apply(ledger, verdict, now_ms);
    // Only these two verdicts change the ledger, so the others skip the write.
    if (std::holds_alternative<GateAllowed>(verdict) || std::holds_alternative<GateFailed>(verdict)) {
        // A limit that cannot be recorded is no limit; a damaged ledger
        // refuses here rather than being reset.
        if (auto saved = held->save(); !saved) return std::unexpected(saved.error().text());
    }
    return verdict;
}

BringUpGate bring_up_gate_outcome(bool adapter_registered, const GateVerdict& verdict) {
    // A missing adapter outweighs the verdict, even one that allows the attempt.
    if (!adapter_registered) return BringUpNoAdapter{};
    return std::visit(
        [](const auto& v) -> BringUpGate {
            using V = std::decay_t<decltype(v)>;
            // The final branch takes GateUncounted; a verdict type added later would also end
            // there unless it gets a branch of its own.
            if constexpr (std::is_same_v<V, GateAllowed>) {
                return BringUpAdmitted{};
            } else if constexpr (std::is_same_v<V, GateFailed>) {
                return BringUpCodeRefused{v.failures, v.brute_force};
            } else if constexpr (std::is_same_v<V, GateLocked>) {
                return BringUpThrottled{v.retry_after_ms};
            } else {
                return BringUpNoCode{};
            }
        },
        verdict);
}

}  // namespace vyn::policy::engineroom
