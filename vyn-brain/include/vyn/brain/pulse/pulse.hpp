// The pulse worker of a long-running agent: one per live endpoint whose
// adapter declares `[session.psyche_init]`, on its own thread. Each due tick
// keeps the endpoint's record fresh, folds its drop-directory notes into the
// live context, runs a psyche turn and a commune sync when a turn is due, and
// counts failures against strike budgets, latching them in the record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/brain/pulse/live_context.hpp"
#include "vyn/runtime/exec/runtime.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/deadline/deadline_anchor.hpp"

namespace vyn::brain::pulse {

// The three daemon settings the worker uses.
struct PulseConfig {
    std::uint64_t pulse_period_ms = 5'000;
    std::uint64_t protection_window_ms = 2'000;
    std::optional<std::uint64_t> auto_suspend_after_ms;
};

enum class StrikeKind : std::uint8_t { Turn, Ingest };
std::string_view strike_kind_word(StrikeKind kind);  // "turn", "ingest"

struct StrikeState {
    std::optional<std::string> turn_slot;
    std::optional<std::string> ingest_slot;
    std::optional<std::string> timeout_slot;
    std::uint32_t timeouts = 0;
    std::uint32_t turn_failures = 0;
    std::uint32_t ingest_failures = 0;
};

struct PulseOutcome {
    enum class Kind : std::uint8_t { Ok, TimedOut, Failed, NotRun } kind = Kind::NotRun;
    std::string detail;
    static PulseOutcome ok() { return {Kind::Ok, {}}; }
    static PulseOutcome timed_out(std::string d) { return {Kind::TimedOut, std::move(d)}; }
    static PulseOutcome failed(std::string d) { return {Kind::Failed, std::move(d)}; }
    static PulseOutcome not_run() { return {Kind::NotRun, {}}; }
    bool operator==(const PulseOutcome&) const = default;
};

struct TickReport {
    PulseOutcome turn;
    PulseOutcome ingest;
    std::vector<IngestedEntry> entries;
    std::optional<std::chrono::milliseconds> echo_wait;
};

// How the sentinel's age was read.
struct FileStamp {
    std::optional<std::int64_t> birth_ms;
    std::optional<std::int64_t> modified_ms;  // none: the metadata could not be read
};

// The outside world of a worker, replaceable in tests. Defaults: the system
// clock, statx, standard error, no io bus, no rest transition.
struct PulseHooks {
    std::function<std::uint64_t()> now_ms;
    // None when the file does not exist.
    std::function<std::optional<FileStamp>(const std::filesystem::path&)> file_stamp;
    std::function<void(std::string_view)> diag;
    // Hands an io event (endpoint, kind word, payload) to the io bus; each
    // failing sink comes back as "{sink name}: {error}".
    std::function<std::vector<std::string>(std::string_view, std::string_view, std::string_view)> io_emit;
    // Applies the rest Tick to a dormant endpoint; the echo action is given.
    std::function<void(std::string_view id, std::uint64_t now_ms,
                       std::optional<std::uint64_t> auto_suspend_ms,
                       const std::function<std::optional<std::string>(std::string_view)>& echo)>
        rest_tick;
};

PulseHooks pulse_hooks_default(const std::filesystem::path& home);

struct PulseContext {
    PulseConfig config;
    std::string id;
    std::optional<std::filesystem::path> adapter_dir;
    std::optional<std::string> commune_dir;
    std::optional<std::string> signoff_dir;
    std::filesystem::path home;
    std::filesystem::path endpoint_root;
    LiveContext* live = nullptr;
    PulseHooks hooks;

    mutable std::shared_mutex manifest_lock;
    std::shared_ptr<const runtime::manifest::Manifest> manifest;
    mutable std::shared_mutex runtime_lock;
    std::shared_ptr<const runtime::Runtime> runtime;

    mutable std::mutex strikes_lock;
    StrikeState strikes;

    std::shared_ptr<const runtime::manifest::Manifest> manifest_copy() const;
    std::shared_ptr<const runtime::Runtime> runtime_copy() const;
    std::filesystem::path endpoint_dir() const;
    void diag(std::string_view line) const;
    std::uint64_t now_ms() const;
};

// None unless the manifest declares `[session.psyche_init]` (never spawned: it
// only marks a long-running agent).
std::unique_ptr<PulseContext> pulse_context_new(const runtime::manifest::Manifest& manifest,
                                                std::string_view id, const PulseConfig& config,
                                                const std::optional<std::filesystem::path>& adapter_dir,
                                                const std::filesystem::path& home, LiveContext& live);

void pulse_worker_run(PulseContext& ctx, std::string_view session_id, const std::atomic<bool>& stop,
                      store::AnchorMode mode);
TickReport pulse_tick(PulseContext& ctx, std::string_view session_id);

// The turn-due decision over the endpoint's markers (the edge and the sentinel
// it consumes); the echo wait is set while a young sentinel waits.
struct TurnDue {
    bool due = false;
    std::optional<std::chrono::milliseconds> echo_wait;
};
inline constexpr std::chrono::seconds turn_window{900};
TurnDue turn_due(const PulseContext& ctx);

void record_strike(PulseContext& ctx, StrikeKind kind, const PulseOutcome& outcome);
void clear_strikes(PulseContext& ctx, StrikeKind kind);
void seed_strikes(PulseContext& ctx);
std::uint32_t turn_strike_budget();
std::uint32_t timeout_strike_budget();

// The manifest fingerprint, and a reload when the file changed and parses.
std::optional<std::string> manifest_fingerprint(const PulseContext& ctx);
void manifest_refresh(PulseContext& ctx, std::optional<std::string>& fingerprint);

// Once per key in the process.
void warn_once(const PulseContext& ctx, std::string_view key, std::string_view message);
void emit_io_event(const PulseContext& ctx, std::string_view kind, std::string_view payload);

// The project anchor of a working directory: empty without one or for the home.
std::string project_anchor_for(const PulseContext& ctx, const std::optional<std::string>& cwd);

// --- Psyche turn and relay ---

inline constexpr std::size_t relay_body_max_bytes = 65'536;
inline constexpr std::int32_t reseed_exit_code = 95;

enum class RelayResult : std::uint8_t { Delivered, Posted, Empty, TooLarge, NoTarget, PostFailed };

PulseOutcome psyche_turn(PulseContext& ctx, std::string_view session_id, std::string_view input);

// --- Commune sync and signoff ---

struct SyncError {
    std::string text;
    bool timed_out = false;
};

std::expected<void, SyncError> commune_sync(PulseContext& ctx, std::string_view session_id,
                                            std::string_view source);

struct SignoffDone {
    bool echo_ran = false;
    bool signed_off = false;
    bool operator==(const SignoffDone&) const = default;
};
std::expected<SignoffDone, std::string> signoff(PulseContext& ctx,
                                                const std::optional<std::string>& session_id);
void signoff_sweep(PulseContext& ctx);
void mark_offline(const std::filesystem::path& endpoint_dir, const std::optional<std::string>& session_id);

}  // namespace vyn::brain::pulse
