#pragma once
// The brain supervisor: one thread of the daemon that keeps exactly one brain
// child alive. Each launch gets the next generation and a start reason; a dead
// brain is respawned after a back-off, a planned restart cycles it at once, and
// while an update is pending a new brain is on trial: it must write a matching
// brain.ready, see the broker drained and run the expected bytes, or the update
// is rolled back.
//
// An idle supervisor sleeps until the brain ends, a restart is requested or
// the stop is raised (with sys::stop_raise); only a back-off or a trial waits
// against a clock.
//
//     auto run = brain_supervisor_start(stop, job, release_store_for(...), {}, ctx);
//     broker_attach(..., run.bell);   // "brain-restart" calls request_restart

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vyn/brain/generations/generations.hpp"
#include "vyn/brain/supervisor/reap_job.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/term_child.hpp"

namespace vyn::brain {

using LogLine = std::function<void(std::string_view)>;

// The applied-state record of the release cache, as far as the supervisor reads it.
enum class AppliedState { Pending, Applied, RolledBack };
struct AppliedRecord {
    AppliedState state = AppliedState::Applied;
    std::string version;
    std::optional<std::filesystem::path> rollback_binary;
};

// How the supervisor reaches the release cache, brain.ready and the broker.
struct ReleaseStore {
    std::function<std::optional<AppliedRecord>()> applied_state;
    std::function<std::optional<std::uint64_t>()> ready_generation;
    std::function<void()> clear_ready;
    std::function<void(const std::string& version)> mark_applied;
    std::function<void(const std::string& quarantined, const std::string& running,
                       const std::filesystem::path& rollback_binary)>
        mark_rolled_back;
    std::function<std::optional<std::string>()> ready_exe_hash;
    std::function<std::optional<std::string>(const std::string& version)> staged_artifact_hash;
    // True when the daemon has no broker, else no controller write is stalled.
    std::function<bool()> broker_drained;
    // Quarantines the pending update and records the rollback.
    std::function<void(const AppliedRecord&)> roll_back_pending;
};

// The production table over a home: the release-cache slots answer none and
// change nothing until the release cache is part of this build (so no launch
// is a candidate); brain.ready is read and removed at `ready`; without a
// drained test the gate is open.
ReleaseStore release_store_for(std::filesystem::path ready, std::function<bool()> broker_drained);

struct SupervisorSettings {
    BackoffPolicy backoff;
    std::chrono::milliseconds trial_window{30000};
    // The trial's look for brain.ready and the drained gate; the steady
    // state's look at its flags only when no event descriptor could be had.
    std::chrono::milliseconds poll{200};
    unsigned pre_ready_exits_before_rollback = 3;
    LogLine log;                  // empty: standard error
    std::function<bool()> trace;  // empty: the pump trace switch
};

struct SpawnContext {
    // Resolved once at the supervisor's start (the path may later name a file
    // moved aside); none: each spawn resolves it again.
    std::optional<std::filesystem::path> exe;
    // Stores the generation being launched where the broker reads it.
    std::function<void(std::uint64_t)> publish_generation;
    std::shared_ptr<ReapJob> job;
};

// "exit code: N" or "signal: N".
std::string exit_status_text(const sys::WaitStatus& status);

// Starts a brain: its own process group, adopting its orphans, killed when the
// calling thread ends; the daemon's standard streams.
std::expected<sys::ChildProcess, std::string> brain_spawn(
    const SpawnContext& ctx, std::uint64_t generation, StartReason reason,
    const std::optional<std::filesystem::path>& exe_override);

enum class TrialOutcome : std::uint8_t { PromotedReady = 0, Exited = 1, TimedOut = 2, Stopped = 3 };
TrialOutcome brain_trial(sys::ChildProcess& child, std::uint64_t generation, const ReleaseStore& store,
                         const std::atomic<bool>& stop, const SupervisorSettings& settings);

// Verified: the staged artifact's digest and the one the candidate recorded in
// brain.ready are equal byte for byte (letter case included); Mismatch: both
// there and different, the one verdict that rejects a candidate; Unverified:
// one of them absent, with one "PROMOTE_BYTES_UNVERIFIED:<version>:<reason>" line.
enum class PromoteBytesVerdict : std::uint8_t { Verified = 0, Mismatch = 1, Unverified = 2 };
PromoteBytesVerdict promote_bytes_check(const ReleaseStore& store, const std::string& version, const LogLine& log);

// The planned-restart flag and what wakes the supervisor's wait for it. The
// flag is set before the wake and the wake drained before the flag is looked
// at, so no request falls between a look and the wait after it.
class SupervisorBell {
  public:
    SupervisorBell();
    // Sets the planned-restart flag and wakes the supervisor.
    void request_restart();
    // Wakes the supervisor to look at its flags again.
    void ring() const;
    // Takes back every wake so far; done before the flags are looked at.
    void drain() const;
    // True once per request: the request is consumed.
    bool take_restart();
    bool restart_pending() const { return planned_.load(std::memory_order_seq_cst); }
    // None when no event descriptor could be had: the flags are then looked
    // at every `SupervisorSettings::poll`.
    const sys::WakeEvent* wake() const { return wake_ ? &*wake_ : nullptr; }

  private:
    std::atomic<bool> planned_{false};
    std::optional<sys::WakeEvent> wake_;
};

// The loop; returns once the stop flag is seen (a live child killed first).
void brain_supervisor(const std::atomic<bool>& stop, SupervisorBell& bell, const ReleaseStore& store,
                      const SupervisorSettings& settings, const SpawnContext& ctx);

struct SupervisorRun {
    std::thread thread;
    std::shared_ptr<SupervisorBell> bell;
};

// Resolves the executable (unless the context names one) and starts the
// supervisor thread with a fresh bell.
SupervisorRun brain_supervisor_start(std::shared_ptr<std::atomic<bool>> stop, ReleaseStore store,
                                     SupervisorSettings settings, SpawnContext ctx);

}  // namespace vyn::brain
