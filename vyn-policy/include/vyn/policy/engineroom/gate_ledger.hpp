// The gate ledger: a persistent count of consecutive wrong codes that throttles
// the code-guarded operations (the engine room's bring-up, the empower verb,
// the seal ceremony) with a lockout that doubles from one second up to an hour.
// Each gate keeps its own file in the trust directory.
//
// The whole guarded flow is `gate_ledger_run`: the ledger is loaded, the code
// judged, the verdict folded in and the ledger saved under the lock file beside
// it, before the caller acts. Parallel attempts are thus judged one at a time,
// so none of them escapes the lockout; and a ledger that cannot be saved (a
// damaged file included) refuses the operation rather than resetting the count.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/store/home.hpp"

namespace vyn::policy::engineroom {

struct GateLedger {
    std::uint32_t failures = 0;         // consecutive wrong codes since the last pass
    std::uint64_t last_failure_ms = 0;  // the latest counted wrong code
    bool operator==(const GateLedger&) const = default;
};

// What the caller's judge made of the code offered.
enum class GateAttempt { Correct, Wrong, NoAttempt };

struct GateAllowed {
    bool operator==(const GateAllowed&) const = default;
};
struct GateFailed {
    std::uint32_t failures = 0;  // the new count
    std::uint64_t backoff_ms = 0;
    bool brute_force = false;  // more than three in a row
    bool operator==(const GateFailed&) const = default;
};
struct GateLocked {
    std::uint64_t retry_after_ms = 1;  // at least 1
    bool operator==(const GateLocked&) const = default;
};
struct GateUncounted {
    bool operator==(const GateUncounted&) const = default;
};
using GateVerdict = std::variant<GateAllowed, GateFailed, GateLocked, GateUncounted>;

// The lockout a count starts: 0 for none, else 1 s doubling per failure, at most an hour.
std::uint64_t gate_backoff_ms(std::uint32_t failures);

// Pure. A ledger inside its lockout is Locked whatever the attempt.
GateVerdict gate_evaluate(const GateLedger& ledger, std::uint64_t now_ms, GateAttempt attempt);
// Allowed resets the ledger, Failed records the count at now; the rest change nothing.
void gate_ledger_apply(GateLedger& ledger, const GateVerdict& verdict, std::uint64_t now_ms);

// The stored form: pretty JSON with both keys always written.
std::expected<GateLedger, std::string> gate_ledger_parse(std::string_view text);
std::expected<std::string, std::string> gate_ledger_render(const GateLedger& ledger);

// A missing, unreadable or unparsable file is the zero ledger. Never fails.
GateLedger gate_ledger_load(const store::Path& path);
// Writes the ledger under its lock; refuses over a file that is there but
// unusable, naming it.
std::expected<void, std::string> gate_ledger_save_at(const store::Path& path, const GateLedger& ledger);
// The same at "engine-room-gate.json".
GateLedger bring_up_gate_ledger_load();
std::expected<void, std::string> bring_up_gate_ledger_save(const GateLedger& ledger);

// The guarded flow under the ledger's lock: load, judge, evaluate, apply, save.
// The judge runs only when the ledger is not locked out (a locked attempt is
// never looked at). The ledger is written when the verdict changed it
// (Allowed, Failed); a failed write is the error, one line naming the file,
// and the caller then does nothing it guards.
std::expected<GateVerdict, std::string> gate_ledger_run(const store::Path& path, std::uint64_t now_ms,
                                                        const std::function<GateAttempt()>& judge);

// What the broker's bring-up acts on.
struct BringUpAdmitted {
    bool operator==(const BringUpAdmitted&) const = default;
};
struct BringUpNoAdapter {
    bool operator==(const BringUpNoAdapter&) const = default;
};
struct BringUpThrottled {
    std::uint64_t retry_after_ms = 0;
    bool operator==(const BringUpThrottled&) const = default;
};
struct BringUpCodeRefused {
    std::uint32_t failures = 0;
    bool brute_force = false;
    bool operator==(const BringUpCodeRefused&) const = default;
};
struct BringUpNoCode {
    bool operator==(const BringUpNoCode&) const = default;
};
using BringUpGate =
    std::variant<BringUpAdmitted, BringUpNoAdapter, BringUpThrottled, BringUpCodeRefused, BringUpNoCode>;

BringUpGate bring_up_gate_outcome(bool adapter_registered, const GateVerdict& verdict);

}  // namespace vyn::policy::engineroom
