/*
 * Runs adapter services as child processes, one supervising thread per option. service_start
 * sweeps leftovers and starts the thread; service_supervise spawns the child, watches it, and
 * relaunches it with a growing delay until it is stopped, exits under a hold, or is latched as a
 * fault. The thread shares atomic flags with the host: stop makes it kill its child, hold makes
 * the next exit count as wanted, finished tells others its entry can be reaped. Supervisor entries
 * and starting marks sit under supervisors_mu, holds and latches under mutexes of their own, and
 * threads are joined only after supervisors_mu is released.
 */
#include "vyn/hubs/servicehost/service_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/exec/program_path.hpp"
#include "vyn/runtime/exec/session_env.hpp"
#include "vyn/runtime/exec/teardown_job.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::hubs::servicehost {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long one wait on the child lasts before the stop flag is looked at again, and so roughly how
// late a stop can be noticed.
constexpr std::uint32_t svc_child_wait_ms = 100;
constexpr std::uint32_t svc_kill_confirm_ms = 2000;
constexpr auto svc_relaunch_step = std::chrono::milliseconds(50);
constexpr auto svc_quiesce_step = std::chrono::milliseconds(50);

// Stays at the maximum instead of wrapping to 0, which would make a long crash history look like a
// fresh start.
std::uint32_t svc_saturating_inc(std::uint32_t n) {
    return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

std::uint64_t svc_elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Supervisors, starting marks, holds and latches are all keyed through here, so one option finds
// its own entry in each of them.
std::string svc_key(std::string_view option) {
    return store::service_file_name(option);
}

// Removes a finished entry under the held lock; its thread, to be joined once
// the lock is let go (its last act has been done, so the join is short).
std::thread svc_take_if_finished(ServiceHost& host, const std::string& key) {
    auto found = host.supervisors.find(key);
    // The empty thread returned here is not joinable, and svc_join passes over it.
    if (found == host.supervisors.end() || !found->second.finished->load()) return {};
    std::thread done = std::move(found->second.thread);
    host.supervisors.erase(found);
    return done;
}

// Joining a thread that was default-made or moved from throws, hence the test.
void svc_join(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

// Creates the flag on first use and hands out the same one from then on. A running supervisor
// holds this pointer too, so a hold set later reaches it; replacing the flag in the map would cut
// that link.
std::shared_ptr<std::atomic<bool>> svc_hold_flag(ServiceHost& host, std::string_view option) {
    auto key = svc_key(option);
    std::lock_guard lock(host.holds_mu);
    auto& flag = host.holds[key];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

// Leaves the option's "starting" mark however service_start returns.
struct SvcStartingMark {
    ServiceHost& host;
    std::string key;
    // Takes supervisors_mu itself, so it must not run while this thread holds that mutex:
    // service_start closes its locked blocks before it returns.
    ~SvcStartingMark() {
        std::lock_guard lock(host.supervisors_mu);
        host.starting.erase(key);
    }
};

// Sleeps in short steps so that a stop ends a long backoff early. A delay of 120 ms is slept as
// about 50, 50 and 20.
void svc_sleep_unless_stopped(std::uint64_t delay_ms, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + std::chrono::milliseconds(delay_ms);
    while (!stop.load()) {
        const auto now = Clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(svc_relaunch_step, until - now));
    }
}

}  // namespace

RestartPolicy restart_policy_default() {
    return RestartPolicy{};
}

bool run_was_stable(const RestartPolicy& policy, std::uint64_t run_ms) {
    return run_ms >= policy.stable_run_ms;
}

// Doubles the delay with each crash, up to the cap. With a base of 1000 ms and a cap of 60000, n =
// 1 gives 1000, n = 3 gives 4000, and n = 7 would give 64000 and is held at 60000. An n of 0 means
// no delay.
std::uint64_t restart_backoff(const RestartPolicy& policy, std::uint32_t n) {
    if (n == 0) return 0;
    // Keeps the shift far below 64, where shifting a 64-bit value is undefined.
    const unsigned shift = std::min<std::uint32_t>(n - 1, 20);
    const std::uint64_t factor = std::uint64_t{1} << shift;
    // The division tests for overflow before multiplying; a wrapped product could come out as a
    // very short delay.
    std::uint64_t product = policy.base_backoff_ms > std::numeric_limits<std::uint64_t>::max() / factor
                                ? std::numeric_limits<std::uint64_t>::max()
                                : policy.base_backoff_ms * factor;
    return std::min(product, policy.max_backoff_ms);
}

// Counts one exit and picks what follows; the exit code plays no part. crashes grows with every
// exit, while quick_exits goes back to 0 after a stable run. With limits of 3 quick exits and 5
// crashes, three short runs in a row latch a startup fault, while short, short, stable, short,
// short reaches only 2 quick exits and gives up on the fifth crash.
RestartDecision restart_decision(RestartCounters& counters, const RestartPolicy& policy,
                                 std::uint64_t run_ms) {
    using K = RestartDecision::Kind;
    counters.crashes = svc_saturating_inc(counters.crashes);
    if (run_was_stable(policy, run_ms)) {
        counters.quick_exits = 0;
    } else {
        counters.quick_exits = svc_saturating_inc(counters.quick_exits);
        // Tested before the crash limit, so when both are reached at once the startup fault wins.
        if (counters.quick_exits >= policy.max_quick_exits) return {K::LatchStartupFault};
    }
    if (counters.crashes >= policy.max_crashes) return {K::LatchGaveUp};
    return {K::Relaunch, restart_backoff(policy, counters.crashes)};
}

std::string_view stop_outcome_word(StopOutcome outcome) {
    switch (outcome) {
        case StopOutcome::NotRunning:
            return "NotRunning";
        case StopOutcome::Cooperative:
            return "Cooperative";
        case StopOutcome::ForceKilled:
            return "ForceKilled";
        case StopOutcome::KillUnconfirmed:
            return "KillUnconfirmed";
    }
    // Reached only by a value outside the enum, which then reads as the one outcome that does not
    // clear the ground.
    return "KillUnconfirmed";
}

bool stop_ground_clear(StopOutcome outcome) {
    return outcome != StopOutcome::KillUnconfirmed;
}

// Stops and joins the supervisors while the members still exist: destroying a std::thread that is
// still joinable ends the process.
ServiceHost::~ServiceHost() {
    supervisors_stop_all(*this);
}

std::shared_ptr<ServiceHost> service_host_new(fs::path home, std::shared_ptr<proto::Sink> log,
                                              ServiceProcs procs) {
    auto host = std::make_shared<ServiceHost>();
    host->home = std::move(home);
    // A null log is replaced by stderr, which is why the code below dereferences host.log without
    // a test.
    host->log = log ? std::move(log) : std::make_shared<proto::StderrSink>();
    host->procs = std::move(procs);
    return host;
}

fs::path service_dir_of(const ServiceHost& host, std::string_view option) {
    return store::service_dir_in(host.home, option);
}

// Expands the manifest's command template into words; the first becomes the program, resolved
// against the adapter's directory, and the rest its arguments. Failures come back as text, which
// service_supervise logs and keeps in the latch.
std::expected<ServiceCommand, std::string> service_command_argv(const runtime::manifest::Service& service,
                                                                std::string_view adapter_name,
                                                                const fs::path& adapter_dir) {
    runtime::TemplateVars vars;
    runtime::template_vars_set_adapter(vars, adapter_dir, adapter_name);
    auto words = runtime::expand_command_argv(service.command, vars);
    if (!words) return std::unexpected(words.error().text());
    // front() on an empty list is undefined, so this has to come before the program is taken.
    if (words->empty()) return std::unexpected(std::string("empty service command"));
    ServiceCommand command;
    command.program = runtime::resolve_program_path(words->front(), adapter_dir);
    command.args.assign(words->begin() + 1, words->end());
    return command;
}

std::vector<std::pair<std::string, std::string>> service_environment(std::string_view option,
                                                                     const fs::path& service_dir,
                                                                     const fs::path& home) {
    std::vector<std::pair<std::string, std::string>> env{
        {"VYN_SERVICE_OPTION", std::string(option)},
        {"VYN_SERVICE_DIR", service_dir.string()},
        {"VYN_HOME", home.string()},
    };
    // Left out when the path cannot be found, so a service sees no VYN_BIN rather than an empty
    // one.
    if (auto exe = sys::current_executable()) env.emplace_back("VYN_BIN", exe->string());
    return env;
}

const std::vector<std::string>& service_environment_removals() {
    // An api caller proof in the daemon's environment (a daemon auto-started
    // from a hook) is an endpoint's secret: no adapter service inherits it.
    static const std::vector<std::string> removals = [] {
        std::vector<std::string> names(runtime::SESSION_IDENTITY_VARS.begin(),
                                       runtime::SESSION_IDENTITY_VARS.end());
        names.emplace_back("VYN_API_TOKEN");
        return names;
    }();
    return removals;
}

// The body of a supervisor thread, which returns when supervision is over. A latch in the result
// says the option failed and why; an empty result means it was stopped, left under a hold, or
// killed because it could no longer be observed. The command and environment are built once, so
// each relaunch uses the same ones.
SuperviseEnd service_supervise(const SuperviseArgs& args, const std::atomic<bool>& stop,
                               const std::atomic<bool>& hold, proto::Sink& log) {
    const std::string& option = args.option;
    auto command = service_command_argv(args.service, args.adapter_name, args.adapter_dir);
    // Latched without a retry, since nothing in the loop would expand the command differently.
    if (!command) {
        (void)proto::emit_line(log, fmt::format("SERVICE_STARTUP_FAULT:{}: {}", option, command.error()));
        return {LatchEntry{LatchKind::StartupFault, command.error()}};
    }
    const auto env = service_environment(option, args.service_dir, args.home);
    const fs::path capture = args.service_dir / capture_file_name;
    RestartCounters counters;
    for (;;) {
        if (stop.load()) return {};
        // Emptied before each run, so that the tail shown for a startup fault comes from the last
        // run alone.
        capture_truncate(capture);
        auto child = runtime::spawn_in_teardown_job(command->program, command->args, env,
                                                    service_environment_removals(), capture);
        if (!child) {
            std::string detail = fmt::format("spawn {}: {}", command->program, child.error().message());
            (void)proto::emit_line(log, fmt::format("SERVICE_STARTUP_FAULT:{}: {}", option, detail));
            return {LatchEntry{LatchKind::StartupFault, std::move(detail)}};
        }
        const sys::Pid pid = runtime::job_child_pid(*child);
        auto image = sys::process_image_path(pid);
        // The record lets the next orphan_sweep find this child if the daemon dies first. An
        // unreadable image path becomes an empty one, and the start stamp then serves as the
        // identity.
        pid_record_write(args.service_dir, pid, image ? image->native() : std::string(), child->start_stamp);
        (void)proto::emit_line(log,
                               fmt::format("SERVICE_STARTED:{}: pid {} ({})", option, pid, command->program));
        const auto started = Clock::now();

        bool emptied = false;
        std::optional<int> code;
        while (!stop.load()) {
            // The tail is only read for a startup fault, and a run this long cannot end in one, so
            // its startup output can go. The flag limits this to once per run.
            if (!emptied && run_was_stable(args.policy, svc_elapsed_ms(started))) {
                capture_truncate(capture);
                emptied = true;
            }
            auto waited = runtime::job_child_wait_timeout(*child, svc_child_wait_ms);
            if (!waited) {
                (void)proto::emit_line(log,
                                       fmt::format("SERVICE_OBSERVE_FAIL:{}: {} — stopping the child rather "
                                                   "than supervising blind",
                                                   option, waited.error().message()));
                // Leaves code empty, which sends the child down the same kill path as a stop.
                break;
            }
            // Two layers: the outer one failed if the wait itself went wrong, the inner one is
            // empty while the child still runs.
            if (*waited) {
                code = **waited;
                break;
            }
        }
        // No exit code was seen, so the child may still be alive: either a stop was raised or the
        // wait failed. The whole process tree is killed, and the short wait after it tells whether
        // the kill took.
        if (!code) {
            runtime::job_child_kill_tree(*child);
            auto confirmed = runtime::job_child_wait_timeout(*child, svc_kill_confirm_ms);
            pid_record_remove(args.service_dir);
            if (!confirmed || !*confirmed)
                (void)proto::emit_line(log, fmt::format("SERVICE_KILL_UNCONFIRMED:{}: pid {} did not read as "
                                                        "exited after the kill",
                                                        option, pid));
            return {};
        }
        const std::uint64_t run_ms = svc_elapsed_ms(started);
        pid_record_remove(args.service_dir);
        // The child went by itself just as a stop was raised; this must not count as a crash or
        // lead to a relaunch.
        if (stop.load()) return {};
        // Under a hold any exit counts as wanted, whatever its code: no crash is counted and no
        // latch is set. Returning ends the supervision, which is what service_quiesce is polling
        // for.
        if (hold.load()) {
            (void)proto::emit_line(
                log,
                fmt::format("SERVICE_QUIESCED:{}: cooperative exit (code {}) under hold", option, *code));
            return {};
        }
        auto decision = restart_decision(counters, args.policy, run_ms);
        switch (decision.kind) {
            case RestartDecision::Kind::LatchStartupFault: {
                auto tail = capture_tail(capture);
                (void)proto::emit_block(
                    log, fmt::format(
                             "SERVICE_STARTUP_FAULT:{}: {} consecutive exits under {}ms (last code {}) — a "
                             "configuration fault, not a flap\n{}",
                             option, counters.quick_exits, args.policy.stable_run_ms, *code,
                             tail ? *tail : "(the service wrote nothing to stdout or stderr)"));
                // The output travels with the latch, so service_latch can still show it after the
                // capture has been emptied; it is nullopt if the service wrote nothing.
                return {LatchEntry{LatchKind::StartupFault, std::move(tail)}};
            }
            case RestartDecision::Kind::LatchGaveUp:
                (void)proto::emit_line(
                    log, fmt::format(
                             "SERVICE_GAVE_UP:{}: {} consecutive crash-exits (last code {}) — relaunch "
                             "suppressed until the next daemon boot, re-registration or update-hold release",
                             option, counters.crashes, *code));
                return {LatchEntry{LatchKind::GaveUp, std::nullopt}};
            case RestartDecision::Kind::Relaunch:
                (void)proto::emit_line(
                    log, fmt::format("SERVICE_EXIT:{}: code {} after {}ms (crash {}/{}, relaunch "
                                     "in {}ms)",
                                     option, *code, run_ms, counters.crashes, args.policy.max_crashes,
                                     decision.delay_ms));
                // If a stop cut the sleep short, the test at the top of the loop returns before
                // another child is spawned.
                svc_sleep_unless_stopped(decision.delay_ms, stop);
                break;
        }
    }
}

// True means a supervisor was started, false that the option already has one or is being started;
// an error means nothing was started. Success does not say that the child runs: spawning happens
// later on the new thread, and its failure shows up as a latch. Neither a latch nor a hold
// prevents a start here; service_latch and service_held answer for those.
std::expected<bool, std::string> service_start(ServiceHost& host, std::string_view option,
                                               std::string_view adapter_name, const fs::path& adapter_dir,
                                               const runtime::manifest::Service& service,
                                               const fs::path& service_dir, const RestartPolicy& policy) {
    const std::string key = svc_key(option);
    std::thread finished;
    {
        std::lock_guard lock(host.supervisors_mu);
        finished = svc_take_if_finished(host, key);
        if (host.supervisors.contains(key) || host.starting.contains(key)) return false;
        // Claims the option while the lock is let go. The sweep below can wait for a kill, and
        // without the mark a second call could get past the test above and start another instance.
        host.starting.insert(key);
    }
    svc_join(finished);
    SvcStartingMark mark{host, key};

    if (auto made = sys::create_dirs(service_dir, 0700); !made)
        return std::unexpected(
            fmt::format("service dir {}: {}", service_dir.string(), made.error().message()));
    // A marker left by a daemon that died during a quiesce would make every
    // new child exit at once; no quiesce waits on an option being started.
    (void)sys::remove_file(service_dir / stop_marker_name);

    // Has to come before the spawn: the new child's pid record replaces the old one, and with it
    // the only trace of a leftover process.
    auto swept = orphan_sweep(service_dir, option, *host.log, host.procs);
    if (!sweep_cleared(swept))
        return std::unexpected(fmt::format(
            "orphan sweep did not clear the option ({}) — not starting a second instance", swept.text()));

    // Held by both the thread and the map entry, so the flags outlive whichever of the two goes
    // first.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto hold = svc_hold_flag(host, option);
    SuperviseArgs args{
        std::string(option), std::string(adapter_name), adapter_dir, service, service_dir, host.home, policy};
    std::thread thread;
    try {
        // The thread gets copies and shared pointers, with no reference to the host, so nothing in
        // it depends on the host object staying in place.
        thread = std::thread(
            [args = std::move(args), stop, done, hold, latches = host.latches, log = host.log, key] {
                sys::set_thread_name("svc-supervise");
                SuperviseEnd end = service_supervise(args, *stop, *hold, *log);
                // The latch is stored before done is raised, so whoever sees the supervisor as
                // finished also finds the reason it ended.
                if (end.latch) {
                    std::lock_guard lock(latches->mu);
                    latches->entries.insert_or_assign(key, std::move(*end.latch));
                }
                done->store(true);
            });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("supervisor thread: {}", e.what()));
    }
    std::thread replaced;
    {
        std::lock_guard lock(host.supervisors_mu);
        auto found = host.supervisors.find(key);
        // emplace leaves an existing entry as it is, and the new thread would then be destroyed
        // while joinable. An old entry is therefore taken out first, and its thread joined outside
        // the lock.
        if (found != host.supervisors.end()) {
            replaced = std::move(found->second.thread);
            host.supervisors.erase(found);
        }
        host.supervisors.emplace(key, SupervisorEntry{std::string(option), stop, done, std::move(thread)});
    }
    svc_join(replaced);
    return true;
}

void service_hold_set(ServiceHost& host, std::string_view option) {
    svc_hold_flag(host, option)->store(true);
}

// Only lowers the flag; a service that ended under the hold is not started again by this.
void service_hold_clear(ServiceHost& host, std::string_view option) {
    svc_hold_flag(host, option)->store(false);
}

bool service_held(ServiceHost& host, std::string_view option) {
    auto key = svc_key(option);
    std::lock_guard lock(host.holds_mu);
    // Looks without creating, unlike svc_hold_flag, so asking about an unknown option adds nothing
    // to the map.
    auto found = host.holds.find(key);
    return found != host.holds.end() && found->second->load();
}

// Reaps a finished supervisor on the way, so it is more than a query. An option still inside
// service_start reads as false until its entry is in the map.
bool service_supervised(ServiceHost& host, std::string_view option) {
    const std::string key = svc_key(option);
    std::thread finished;
    bool live = false;
    {
        std::lock_guard lock(host.supervisors_mu);
        finished = svc_take_if_finished(host, key);
        live = host.supervisors.contains(key);
    }
    svc_join(finished);
    return live;
}

std::optional<LatchEntry> service_latch(ServiceHost& host, std::string_view option) {
    auto key = svc_key(option);
    std::lock_guard lock(host.latches->mu);
    auto found = host.latches->entries.find(key);
    if (found == host.latches->entries.end()) return std::nullopt;
    // Returned as a copy, since the entry may be replaced or erased as soon as the lock is
    // released.
    return found->second;
}

void service_latch_clear(ServiceHost& host, std::string_view option) {
    auto key = svc_key(option);
    std::lock_guard lock(host.latches->mu);
    host.latches->entries.erase(key);
}

// Blocks until the supervisor has killed its child and waited for the exit, which can take a
// little over two seconds. It does not report whether the kill took; service_quiesce checks that
// for itself. An unknown option is a no-op.
void supervisor_stop(ServiceHost& host, std::string_view option) {
    const std::string key = svc_key(option);
    std::optional<SupervisorEntry> entry;
    {
        std::lock_guard lock(host.supervisors_mu);
        auto found = host.supervisors.find(key);
        if (found == host.supervisors.end()) return;
        // Moved out under the lock and joined outside it, so calls for other options are not held
        // up by this child's end.
        entry.emplace(std::move(found->second));
        host.supervisors.erase(found);
    }
    entry->stop->store(true);
    svc_join(entry->thread);
}

// Lists the live options by the name they were started with, not by their key. Finished entries
// are taken out during the walk, and erase supplies the next iterator because the old one is no
// longer valid.
std::vector<std::string> supervised_options(ServiceHost& host) {
    std::vector<std::thread> finished;
    std::vector<std::string> options;
    {
        std::lock_guard lock(host.supervisors_mu);
        for (auto it = host.supervisors.begin(); it != host.supervisors.end();) {
            if (it->second.finished->load()) {
                finished.push_back(std::move(it->second.thread));
                it = host.supervisors.erase(it);
            } else {
                options.push_back(it->second.option);
                ++it;
            }
        }
    }
    for (auto& thread : finished)
        svc_join(thread);
    return options;
}

void supervisors_stop_all(ServiceHost& host) {
    std::vector<SupervisorEntry> entries;
    {
        std::lock_guard lock(host.supervisors_mu);
        for (auto& [key, entry] : host.supervisors)
            entries.push_back(std::move(entry));
        host.supervisors.clear();
    }
    // All flags first, then the waits: the kills run side by side, so a
    // daemon's stop costs one supervision's end, not the sum of them.
    for (auto& entry : entries)
        entry.stop->store(true);
    for (auto& entry : entries)
        svc_join(entry.thread);
}

// Asks a service to leave by itself, and kills it once its grace time is over. The hold stays set
// on every return, so the option reads as held until service_hold_clear.
StopOutcome service_quiesce(ServiceHost& host, std::string_view option,
                            const runtime::manifest::Service& service) {
    // Set before the marker is written: a child that saw the marker and left before the hold was
    // up would be counted as a crash and relaunched.
    service_hold_set(host, option);
    if (!service_supervised(host, option)) return StopOutcome::NotRunning;
    const fs::path dir = service_dir_of(host, option);
    const fs::path marker = dir / stop_marker_name;
    // If the marker cannot be written the child is not asked to leave, and the loop below ends in
    // the forced kill.
    if (auto written = sys::write_file(marker, "", 0600); !written)
        (void)proto::emit_line(*host.log,
                               fmt::format("SERVICE_STOP_MARKER_FAIL:{}: {} — falling through to the "
                                           "deadline",
                                           option, written.error().message()));
    const auto deadline = Clock::now() + std::chrono::milliseconds(service.stop_grace_ms);
    for (;;) {
        // The deadline is tested before the supervisor, so a grace of 0 goes straight to the
        // forced kill. With 5000 ms the supervisor is looked at about every 50 ms until then.
        if (Clock::now() >= deadline) {
            (void)proto::emit_line(
                *host.log, fmt::format("SERVICE_FORCE_KILL:{}: no cooperative exit within {}ms", option,
                                       service.stop_grace_ms));
            // Read before the stop, which removes the record whether or not
            // its kill took: the wait below must judge the child itself.
            auto running = pid_record_read(dir);
            supervisor_stop(host, option);
            (void)sys::remove_file(marker);
            // The pid is judged together with its stamp, so a reissued number does not pass for
            // the child. With no record there is no pid to judge, and the supervisor has already
            // been joined.
            const bool gone = !running || wait_pid_gone(host.procs, running->pid, host.procs.kill_confirm_ms,
                                                        running->start_stamp);
            if (gone) return StopOutcome::ForceKilled;
            (void)proto::emit_line(*host.log,
                                   fmt::format("SERVICE_KILL_UNCONFIRMED:{}: still reads alive after the "
                                               "force-kill — REFUSING to report the ground clear",
                                               option));
            return StopOutcome::KillUnconfirmed;
        }
        // The supervisor has ended before the deadline, and this call has joined its thread, so
        // the marker has done its work.
        if (!service_supervised(host, option)) {
            (void)sys::remove_file(marker);
            return StopOutcome::Cooperative;
        }
        std::this_thread::sleep_for(svc_quiesce_step);
    }
}

}  // namespace vyn::hubs::servicehost
