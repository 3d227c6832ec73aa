// The engine room's bring-up gate: a current member or admin code of its home
// subnet, with wrong codes counted under an exponential lockout on disk.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "vyn/broker/engine_room.hpp"
#include "vyn/msg/notif/engine_room_notify.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/policy/engineroom/engine_room.hpp"
#include "vyn/policy/engineroom/gate_ledger.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::broker {

namespace {

// A system clock set before 1970 gives a negative count. Cast straight to unsigned it would become
// an enormous time, so it is clamped to 0.
std::uint64_t gate_wall_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Shared opening of the wrong-code and the no-code refusals. It has no closing punctuation because
// both callers append their own ending.
std::string gate_needs_code_head(std::string_view subnet) {
    return fmt::format("bringing the engine room up needs a current member or admin code for subnet {}", subnet);
}

bool gate_adapter_registered(std::string_view adapter) {
    auto adapters = store::adapters_dir();
    // An adapters directory that cannot be resolved counts as "not registered", so the gate then
    // refuses with engine-room-no-adapter instead of going on to judge a code.
    if (!adapters) return false;
    for (const auto& [record, manifest] : runtime::registry::registry_list(*adapters))
        if (record.name == adapter) return true;
    return false;
}

// Reports suspected guessing in two ways: a line in the sink at once, then a notification raised
// from a detached thread. The line comes first, so a trace is left even when the notification
// fails.
void engine_room_bringup_alert(std::string subnet, std::uint32_t failures, const EngineRoomHooks& hooks,
                               const LineSink& sink) {
    std::string message = fmt::format(
        "{} wrong bring-up codes have been presented at this node's engine room. If that was not you, an "
        "agent on this machine is guessing at your controls.",
        failures);
    sink_line(sink, fmt::format("ENGINE_ROOM_BRINGUP_BRUTE_FORCE:{}: {}", subnet, message));
    // Captures its own copies of subnet and message, since the originals are moved away in the
    // call below. The whole message is repeated in the failure line, which can therefore be
    // understood by itself.
    auto unraised = [subnet, message](std::string_view error) {
        return fmt::format("ENGINE_ROOM_BRINGUP_ALERT_UNRAISED:{}: {} \u2014 {}", subnet, message, error);
    };
    engine_room_alert_detached(std::move(subnet), std::move(message), hooks.notify,
                               hooks.wall_ms ? hooks.wall_ms : std::function<std::uint64_t()>(gate_wall_ms), sink,
                               std::move(unraised));
}

}  // namespace

// Raises the alert without making the caller wait for it. The parameters are taken by value
// because the thread may outlive the caller's frame. A set `notify` replaces the default
// notification path; `wall_ms` is called only on that default path and must hold a callable there.
// `sink` and `unraised` run on the new thread, so whatever they capture must remain valid after
// the caller returns.
void engine_room_alert_detached(std::string subnet, std::string message, EngineRoomNotify notify,
                                std::function<std::uint64_t()> wall_ms, LineSink sink,
                                std::function<std::string(std::string_view error)> unraised) {
    std::thread([subnet = std::move(subnet), message = std::move(message), notify = std::move(notify),
                 wall_ms = std::move(wall_ms), sink = std::move(sink), unraised = std::move(unraised)] {
        auto posted = notify ? notify(subnet, message)
                             : msg::engine_room_notify(subnet, message, store::NotifScope::Subnet, std::nullopt,
                                                       wall_ms(), net::notif::notif_hooks_default());
        if (!posted) sink_line(sink, unraised(posted.error()));
    }).detach();
}

// Logs the refusal and builds it in one step, so a refusal made here cannot go unlogged. The line
// is written before the strings are moved into the result.
GateRefusal bring_up_refusal(std::string message, std::string refusal_class, const LineSink& sink) {
    sink_line(sink, fmt::format("ENGINE_ROOM_BRINGUP_REFUSED: {} \u2014 {}", refusal_class, message));
    return GateRefusal{std::move(message), std::move(refusal_class)};
}

// Tells which of the home subnet's codes was presented. An unknown subnet, a seed that cannot be
// had and a code that matches neither seed all come back as nullopt, which the gate counts as a
// wrong attempt.
std::optional<CodeKind> engine_room_code_kind(std::string_view home_subnet, std::string_view code,
                                              std::uint64_t now_secs) {
    const auto subnets = store::subnet_store_load();
    const store::SubnetRecord* record = store::subnet_store_find(subnets, home_subnet);
    if (!record) return std::nullopt;
    // Both are tested, whatever the first says; member wins when both match.
    const auto member = store::subnet_record_seed(*record);
    const auto admin = store::subnet_record_admin_seed(*record);
    // The check on `member` guards the dereference: a subnet without that seed simply cannot match
    // as member, and the admin seed is still tried.
    const bool is_member = member && net::totp_matches(*member, code, now_secs);
    const bool is_admin = admin && net::totp_matches(*admin, code, now_secs);
    if (is_member) return CodeKind::Member;
    if (is_admin) return CodeKind::Admin;
    return std::nullopt;
}

// Decides whether bring-up may go ahead. The order matters: room record, adapter, ledger path,
// then the code under the ledger. The refusals ahead of the ledger run leave the attempt count
// alone, and a ledger failure refuses even when the code was right.
std::expected<CodeKind, GateRefusal> engine_room_gate(const std::optional<std::string>& code,
                                                      const EngineRoomHooks& hooks, const LineSink& sink) {
    namespace er = policy::engineroom;
    // Every refusal below goes through here or through `unwritable`, which calls it, so each one
    // is logged and carries a class beside its text.
    auto refuse = [&](std::string message, std::string refusal_class) {
        return std::unexpected(bring_up_refusal(std::move(message), std::move(refusal_class), sink));
    };
    const auto record = er::engine_room_load();
    if (!record)
        return refuse(
            "this node has no engine room, so there are no controls to take. The engine-room ceremony is the "
            "only thing that creates one.",
            "engine-room-unprovisioned");
    // Before the ledger: a missing adapter is no guess at the code.
    if (!gate_adapter_registered(record->adapter))
        return refuse(fmt::format("the engine room's bound harness adapter ({}) is not registered here, so it "
                                  "cannot host its own mind \u2014 re-run the engine-room ceremony or re-add that "
                                  "adapter. No attempt was counted against the code limit.",
                                  record->adapter),
                      "engine-room-no-adapter");

    const std::string unwritable_message =
        "the bring-up attempt ledger could not be written, and a limit that cannot be recorded is not a limit "
        "\u2014 nothing was attached.";
    auto unwritable = [&](std::string_view error) {
        sink_line(sink, fmt::format("ENGINE_ROOM_GATE_LEDGER_UNWRITABLE: {} \u2014 refusing bring-up rather than "
                                    "serving an unbounded guess surface",
                                    error));
        return refuse(unwritable_message, "engine-room-ledger-unwritable");
    };
    auto path = store::engine_room_gate_path();
    if (!path) return unwritable(path.error().text());

    // Two clocks are in use: wall time in milliseconds drives the lockout, and a seconds clock
    // drives the code check. The hooks can replace either one separately.
    const std::uint64_t now_ms = hooks.wall_ms ? hooks.wall_ms() : gate_wall_ms();
    // Filled from inside the callback. It stays empty when the callback does not run, when no code
    // was given and when the code was wrong.
    std::optional<CodeKind> kind;
    // Judged under the ledger's lock, one attempt at a time: parallel wrong
    // codes are each counted, and a locked ledger never looks at the code.
    auto verdict = er::gate_ledger_run(*path, now_ms, [&] {
        // A missing code is reported as its own kind of attempt, so asking without a code is not
        // treated as a wrong guess.
        if (!code) return er::GateAttempt::NoAttempt;
        // Read inside the callback and not beside now_ms, so a caller that had to wait its turn is
        // checked against the time of its turn.
        const std::uint64_t secs = hooks.code_secs ? hooks.code_secs() : net::ceremony_clock_now();
        kind = engine_room_code_kind(record->home_subnet, *code, secs);
        return kind ? er::GateAttempt::Correct : er::GateAttempt::Wrong;
    });
    if (!verdict) return unwritable(verdict.error());

    const auto decision = er::bring_up_gate_outcome(true, *verdict);
    // Admission needs both the policy's decision and a kind that was actually matched. Testing
    // `kind` also guards the dereference.
    if (std::holds_alternative<er::BringUpAdmitted>(decision) && kind) return *kind;
    // The wait is rounded up to whole seconds, so the caller is not told to return too early: 1 ms
    // gives 1s, 1000 ms gives 1s and 1001 ms gives 2s.
    if (const auto* throttled = std::get_if<er::BringUpThrottled>(&decision))
        return refuse(fmt::format("too many wrong bring-up codes \u2014 try again in {}s. This attempt was not "
                                  "counted against the limit.",
                                  (throttled->retry_after_ms + 999) / 1000),
                      "engine-room-throttled");
    if (const auto* wrong = std::get_if<er::BringUpCodeRefused>(&decision)) {
        // The policy outcome decides when the failures amount to brute force. The alert is started
        // before the refusal is returned and does not delay it beyond starting a thread.
        if (wrong->brute_force) engine_room_bringup_alert(record->home_subnet, wrong->failures, hooks, sink);
        return refuse(fmt::format("{} (`vyn rc engine-room --code <CODE>`); that was not one (attempt {}). "
                                  "Running elevated is not an alternative.",
                                  gate_needs_code_head(record->home_subnet), wrong->failures),
                      "engine-room-code-refused");
    }
    // What remains after admitted, throttled and wrong is the attempt without a code.
    return refuse(fmt::format("{} (`vyn rc engine-room`, which will ask for one) \u2014 none was presented. No "
                              "attempt was counted against the code limit.",
                              gate_needs_code_head(record->home_subnet)),
                  "engine-room-no-code");
}

}  // namespace vyn::broker
