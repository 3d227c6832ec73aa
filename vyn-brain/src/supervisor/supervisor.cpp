#include "vyn/brain/supervisor/supervisor.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <system_error>
#include <thread>

#include "vyn/proto/emit.hpp"
#include "vyn/sys/thread.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::brain {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void say(const SupervisorSettings& s, std::string_view line) {
    if (s.log)
        s.log(line);
    else
        (void)proto::emit_line(line);
}

std::uint32_t poll_ms(const SupervisorSettings& s) {
    return static_cast<std::uint32_t>(std::max<milliseconds::rep>(1, s.poll.count()));
}

milliseconds since(Clock::time_point t0) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
}

// The results are ignored: a child that is already gone is no error.
void kill_and_wait(sys::ChildProcess& child) {
    child.kill();
    (void)child.wait_status(0xFFFFFFFFu);
}

void roll_back(const ReleaseStore& store, const std::optional<AppliedRecord>& record) {
    if (record && store.roll_back_pending) store.roll_back_pending(*record);
}

// Ends when the brain ends or the bell rings; only what cannot wake the wait
// (no event descriptor, no process descriptor) is looked for every poll.
std::expected<std::optional<sys::WaitStatus>, std::error_code> wait_end_or_bell(sys::ChildProcess& child,
                                                                                const SupervisorBell& bell,
                                                                                const SupervisorSettings& s) {
    const sys::WakeEvent* wake = bell.wake();
    if (!wake) return child.wait_status(poll_ms(s));
    return child.wait_status(child.end_wakes() ? 0xFFFFFFFFu : poll_ms(s), *wake);
}

}  // namespace

SupervisorBell::SupervisorBell() {
    if (auto made = sys::WakeEvent::create()) wake_.emplace(std::move(*made));
}

void SupervisorBell::request_restart() {
    planned_.store(true, std::memory_order_seq_cst);
    ring();
}

void SupervisorBell::ring() const {
    if (wake_) wake_->signal();
}

void SupervisorBell::drain() const {
    if (wake_) wake_->drain();
}

bool SupervisorBell::take_restart() {
    return planned_.exchange(false, std::memory_order_seq_cst);
}

ReleaseStore release_store_for(std::filesystem::path ready, std::function<bool()> broker_drained) {
    ReleaseStore s;
    s.applied_state = [] { return std::optional<AppliedRecord>(); };
    s.ready_generation = [ready] { return brain_ready_read_generation(ready); };
    s.clear_ready = [ready] {
        std::error_code ec;
        std::filesystem::remove(ready, ec);
    };
    s.mark_applied = [](const std::string&) {};
    s.mark_rolled_back = [](const std::string&, const std::string&, const std::filesystem::path&) {};
    s.ready_exe_hash = [ready] { return brain_ready_read_exe_hash(ready); };
    s.staged_artifact_hash = [](const std::string&) { return std::optional<std::string>(); };
    s.broker_drained =
        broker_drained ? std::move(broker_drained) : std::function<bool()>([] { return true; });
    s.roll_back_pending = [](const AppliedRecord&) {};
    return s;
}

std::string exit_status_text(const sys::WaitStatus& status) {
    if (status.signal) return fmt::format("signal: {}", *status.signal);
    return fmt::format("exit code: {}", status.exit_code.value_or(-1));
}

std::expected<sys::ChildProcess, std::string> brain_spawn(
    const SpawnContext& ctx, std::uint64_t generation, StartReason reason,
    const std::optional<std::filesystem::path>& exe_override) {
    std::filesystem::path exe;
    if (exe_override) {
        exe = *exe_override;
    } else if (ctx.exe) {
        exe = *ctx.exe;
    } else if (auto now = sys::current_executable()) {
        exe = *now;
    } else {
        return std::unexpected(fmt::format("cannot resolve the executable: {}", now.error().message()));
    }
    sys::SpawnSpec spec;
    spec.program = exe.string();
    spec.args = brain_args(generation, reason);
    spec.output_fd = 1;
    spec.error_fd = 2;
    spec.group = sys::SpawnGroup::OwnGroup;
    spec.subreaper = true;
    spec.parent_death_signal = SIGKILL;
    auto child = sys::spawn_child(spec);
    if (!child) return std::unexpected(fmt::format("{}: {}", exe.string(), child.error().message()));
    reap_job_assign(ctx.job.get(), child->pid());
    return std::move(*child);
}

TrialOutcome brain_trial(sys::ChildProcess& child, std::uint64_t generation, const ReleaseStore& store,
                         const std::atomic<bool>& stop, const SupervisorSettings& settings) {
    const auto deadline = Clock::now() + settings.trial_window;
    bool latched = false;
    bool not_drained_said = false;
    while (!stop.load(std::memory_order_relaxed)) {
        if (!latched && store.ready_generation() == generation) latched = true;
        if (latched) {
            if (store.broker_drained()) return TrialOutcome::PromotedReady;
            const bool trace = settings.trace ? settings.trace() : wire::pump_trace_cached();
            if (!not_drained_said && trace)
                say(settings,
                    fmt::format(
                        "BRAIN_PROMOTE_GATE_NOT_DRAINED: generation {} — ready latched and the DRAINED "
                        "gate read NOT drained; this is the first such observation in THIS trial, not "
                        "the first evaluation of the gate; the trial keeps polling to its window "
                        "[REQ-REFRESH-WAIT-ATTRIBUTION]",
                        generation));
            not_drained_said = true;
        }
        if (Clock::now() >= deadline) return TrialOutcome::TimedOut;
        if (latched) {
            std::this_thread::sleep_for(settings.poll);
            continue;
        }
        // The wait on the child is the poll's sleep; an exit ends it at once.
        auto ended = child.wait_status(poll_ms(settings));
        if (!ended) {
            say(settings, fmt::format("BRAIN_TRIAL_WAIT_FAIL: {}", ended.error().message()));
            return TrialOutcome::Exited;
        }
        if (*ended) return TrialOutcome::Exited;
    }
    return TrialOutcome::Stopped;
}

PromoteBytesVerdict promote_bytes_check(const ReleaseStore& store, const std::string& version,
                                   const LogLine& log) {
    auto line = [&](std::string_view text) {
        if (log)
            log(text);
        else
            (void)proto::emit_line(text);
    };
    const auto expected = store.staged_artifact_hash ? store.staged_artifact_hash(version) : std::nullopt;
    const auto actual = store.ready_exe_hash ? store.ready_exe_hash() : std::nullopt;
    if (expected && actual) return *expected == *actual ? PromoteBytesVerdict::Verified : PromoteBytesVerdict::Mismatch;
    line(fmt::format("PROMOTE_BYTES_UNVERIFIED:{}:{}", version,
                     expected ? "ready-hash-absent" : "artifact-hash-absent"));
    return PromoteBytesVerdict::Unverified;
}

void brain_supervisor(const std::atomic<bool>& stop, SupervisorBell& bell, const ReleaseStore& store,
                      const SupervisorSettings& settings, const SpawnContext& ctx) {
    std::uint64_t generation = 0;
    StartReason reason = StartReason::Cold;
    milliseconds backoff = settings.backoff.initial;
    unsigned pre_ready_exits = 0;
    auto stopped = [&] { return stop.load(std::memory_order_relaxed); };
    // A raised stop rings the bell, so the wait on the brain ends at once.
    const sys::StopLink link(stop);
    const std::stop_callback on_stop(link.token(), [&bell] { bell.ring(); });
    // The back-off is the one wait of the loop that a clock ends.
    auto back_off = [&] { (void)sys::stop_wait_for(stop, backoff); };

    while (!stopped()) {
        const auto t0 = Clock::now();
        const auto record = store.applied_state();
        std::optional<std::filesystem::path> exe_override;
        if (record && record->state == AppliedState::RolledBack) exe_override = record->rollback_binary;
        const bool candidate = record && record->state == AppliedState::Pending;
        if (candidate) store.clear_ready();

        bool planned_launch = false;
        if (ctx.publish_generation) ctx.publish_generation(generation);
        auto spawned = brain_spawn(ctx, generation, reason, exe_override);
        if (!spawned) {
            say(settings, fmt::format("BRAIN_SPAWN_FAIL: {}", spawned.error()));
        } else {
            sys::ChildProcess& child = *spawned;
            // A candidate that failed its trial goes with what it started; the
            // rollback binary follows at once, as a crash start.
            auto reject_candidate = [&](sys::ChildProcess& failed) {
                if (ctx.job) ctx.job->keep_descendants_of(failed.pid());
                kill_and_wait(failed);
                roll_back(store, record);
                pre_ready_exits = 0;
                ++generation;
                reason = StartReason::Crash;
                backoff = settings.backoff.initial;
            };
            bool steady = true;
            if (candidate) {
                switch (brain_trial(child, generation, store, stop, settings)) {
                    case TrialOutcome::Exited: {
                        ++pre_ready_exits;
                        say(settings, fmt::format("BRAIN_TRIAL_EXIT: candidate exited pre-ready ({}/{})",
                                                  pre_ready_exits, settings.pre_ready_exits_before_rollback));
                        if (pre_ready_exits >= settings.pre_ready_exits_before_rollback) {
                            roll_back(store, record);
                            pre_ready_exits = 0;
                            backoff = settings.backoff.initial;
                        } else {
                            backoff = next_backoff(backoff, since(t0), settings.backoff);
                        }
                        ++generation;
                        reason = StartReason::Crash;
                        back_off();
                        continue;
                    }
                    case TrialOutcome::TimedOut:
                        say(settings,
                            "BRAIN_TRIAL_TIMEOUT: candidate alive but never ready — killing before rollback");
                        reject_candidate(child);
                        continue;
                    case TrialOutcome::Stopped:
                        (void)sys::kill_process_group(child.pid(), SIGKILL);
                        kill_and_wait(child);
                        return;
                    case TrialOutcome::PromotedReady: {
                        const std::string version = record->version;
                        if (promote_bytes_check(store, version, settings.log) == PromoteBytesVerdict::Mismatch) {
                            say(settings,
                                fmt::format("BRAIN_PROMOTE_REJECTED: candidate v{} ready but running "
                                            "the WRONG bytes (generation {}) — rolling back (KH 6.11)",
                                            version, generation));
                            reject_candidate(child);
                            continue;
                        }
                        say(settings,
                            fmt::format("BRAIN_PROMOTED: candidate v{} signalled ready (generation {}) "
                                        "— swap accepted",
                                        version, generation));
                        store.mark_applied(version);
                        pre_ready_exits = 0;
                        backoff = settings.backoff.initial;
                        break;
                    }
                }
            }
            while (steady) {
                bell.drain();
                if (stopped()) {
                    // The stop takes the brain's whole group; the daemon's job sweep follows.
                    (void)sys::kill_process_group(child.pid(), SIGKILL);
                    kill_and_wait(child);
                    return;
                }
                if (bell.take_restart()) {
                    say(settings,
                        "BRAIN_UPDATE_RESTART: planned restart — cycling brain onto the swapped binary");
                    if (ctx.job) ctx.job->keep_descendants_of(child.pid());
                    kill_and_wait(child);
                    planned_launch = true;
                    break;
                }
                auto ended = wait_end_or_bell(child, bell, settings);
                if (!ended) {
                    say(settings, fmt::format("BRAIN_WAIT_FAIL: {}", ended.error().message()));
                    break;
                }
                if (*ended) {
                    say(settings, fmt::format("BRAIN_EXIT: brain child exited ({}) — respawning",
                                              exit_status_text(**ended)));
                    break;
                }
            }
        }
        if (stopped()) return;
        ++generation;
        if (planned_launch) {
            reason = StartReason::Update;
            backoff = settings.backoff.initial;
            say(settings, fmt::format("BRAIN_RESTART: planned update respawn (generation {})", generation));
            continue;
        }
        reason = StartReason::Crash;
        backoff = next_backoff(backoff, since(t0), settings.backoff);
        say(settings, fmt::format("BRAIN_RESTART: supervised respawn in {}s",
                                  std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
        back_off();
    }
}

SupervisorRun brain_supervisor_start(std::shared_ptr<std::atomic<bool>> stop, ReleaseStore store,
                                     SupervisorSettings settings, SpawnContext ctx) {
    if (!ctx.exe)
        if (auto exe = sys::current_executable()) ctx.exe = *exe;
    SupervisorRun run;
    run.bell = std::make_shared<SupervisorBell>();
    run.thread = std::thread([stop, bell = run.bell, store = std::move(store), settings = std::move(settings),
                              ctx = std::move(ctx)] {
        sys::set_thread_name("brain-supervisor");
        brain_supervisor(*stop, *bell, store, settings, ctx);
    });
    return run;
}

}  // namespace vyn::brain
