// The supervisor against small shell programs standing in for the brain: each
// records its generation, start reason and own path in a launch log, then does
// what the case needs (exit, write brain.ready, run on).
#include "vyn/brain/supervisor/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "vyn/sys/env.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/sys/thread.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::brain::supervisor_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Lines {
  public:
    LogLine sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    bool has(std::string_view text) const {
        for (const auto& l : all())
            if (l == text) return true;
        return false;
    }
    bool has_prefix(std::string_view prefix) const {
        for (const auto& l : all())
            if (l.starts_with(prefix)) return true;
        return false;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

struct Launch {
    std::uint64_t generation = 0;
    std::string reason;
    std::string program;
    sys::Pid pid = 0;
};

// A home for one case: the launch log, brain.ready, and the programs.
class Bench {
  public:
    Bench() : ready(dir.path / "brain.ready"), launches_file(dir.path / "launches") {}

    // A program that logs its launch, then runs `body` (sh).
    fs::path program(const std::string& name, const std::string& body) {
        auto path = dir.path / name;
        std::ofstream(path) << "#!/bin/sh\n"
                            << "echo \"$4 $6 $0 $$\" >> '" << launches_file.string() << "'\n"
                            << "READY='" << ready.string() << "'\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
    // sh that writes brain.ready for its own generation, with an optional hash.
    static std::string write_ready(const std::string& hash = "") {
        std::string extra = hash.empty() ? "" : ",\\\"exe_hash\\\":\\\"" + hash + "\\\"";
        return "printf \"{\\\"pid\\\":$$,\\\"generation\\\":$4" + extra +
               "}\" > \"$READY.t\" && mv \"$READY.t\" \"$READY\"";
    }

    std::vector<Launch> launches() const {
        std::vector<Launch> out;
        std::istringstream in(test_support::read_file(launches_file));
        Launch l;
        while (in >> l.generation >> l.reason >> l.program >> l.pid)
            out.push_back(l);
        return out;
    }
    bool launched(std::size_t n, std::chrono::milliseconds bound = 10s) const {
        return test_support::eventually([&] { return launches().size() >= n; }, bound);
    }

    test_support::TempDir dir;
    fs::path ready;
    fs::path launches_file;
};

// The release cache of one pending update, held in memory.
struct FakeRelease {
    std::mutex mu;
    std::optional<AppliedRecord> record;
    std::vector<std::string> applied;
    int rollbacks = 0;
    bool drained = true;
    std::optional<std::string> staged_hash;

    ReleaseStore store(const fs::path& ready) {
        ReleaseStore s = release_store_for(ready, [this] {
            std::lock_guard lock(mu);
            return drained;
        });
        s.applied_state = [this] {
            std::lock_guard lock(mu);
            return record;
        };
        s.mark_applied = [this](const std::string& v) {
            std::lock_guard lock(mu);
            applied.push_back(v);
            if (record) record->state = AppliedState::Applied;
        };
        s.staged_artifact_hash = [this](const std::string&) {
            std::lock_guard lock(mu);
            return staged_hash;
        };
        s.roll_back_pending = [this](const AppliedRecord&) {
            std::lock_guard lock(mu);
            ++rollbacks;
            if (record) record->state = AppliedState::RolledBack;
        };
        return s;
    }
};

SupervisorSettings quick(Lines& lines) {
    SupervisorSettings s;
    s.backoff = BackoffPolicy{20ms, 200ms, 30s};
    s.trial_window = 3s;
    s.poll = 20ms;
    s.log = lines.sink();
    s.trace = [] { return true; };
    return s;
}

// The supervisor on a thread of the test, stopped and joined at the end.
class Running {
  public:
    Running(ReleaseStore store, SupervisorSettings settings, fs::path exe)
        : run_(brain_supervisor_start(stop_, std::move(store), std::move(settings),
                                      SpawnContext{std::move(exe), nullptr, job_})) {}
    ~Running() { halt(); }
    std::chrono::milliseconds halt() {
        const auto t0 = std::chrono::steady_clock::now();
        raise_stop();
        if (run_.thread.joinable()) run_.thread.join();
        job_->terminate();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
    void raise_stop() { sys::stop_raise(*stop_); }
    SupervisorBell& bell() { return *run_.bell; }

  private:
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ReapJob> job_ = reap_job_create();
    SupervisorRun run_;
};

AppliedRecord pending(const fs::path& rollback) {
    return AppliedRecord{AppliedState::Pending, "1.2.0", rollback};
}

TEST(BrainSupervisor, ThreePreReadyExitsRollBackOntoTheRollbackBinary) {
    Bench b;
    Lines lines;
    FakeRelease release;
    auto old = b.program("old.sh", "exec sleep 60");
    auto candidate = b.program("new.sh", "exit 3");
    release.record = pending(old);
    Running run(release.store(b.ready), quick(lines), candidate);
    ASSERT_TRUE(b.launched(4));
    auto l = b.launches();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l[i].program, candidate.string());
        EXPECT_EQ(l[i].generation, static_cast<std::uint64_t>(i));
    }
    EXPECT_EQ(l[0].reason, "cold");
    EXPECT_EQ(l[1].reason, "crash");
    EXPECT_EQ(l[3].program, old.string());
    EXPECT_EQ(l[3].generation, 3u);
    EXPECT_EQ(l[3].reason, "crash");
    EXPECT_TRUE(lines.has("BRAIN_TRIAL_EXIT: candidate exited pre-ready (1/3)"));
    EXPECT_TRUE(lines.has("BRAIN_TRIAL_EXIT: candidate exited pre-ready (3/3)"));
    std::lock_guard lock(release.mu);
    EXPECT_EQ(release.rollbacks, 1);
}

TEST(BrainSupervisor, ReadyButNeverDrainedTimesOutAndRollsBackAtOnce) {
    Bench b;
    Lines lines;
    FakeRelease release;
    release.drained = false;
    auto old = b.program("old.sh", "exec sleep 60");
    auto candidate = b.program("new.sh", Bench::write_ready() + "\nexec sleep 60");
    release.record = pending(old);
    auto settings = quick(lines);
    settings.trial_window = 400ms;
    Running run(release.store(b.ready), settings, candidate);
    ASSERT_TRUE(b.launched(2));
    auto l = b.launches();
    EXPECT_EQ(l[1].program, old.string());
    EXPECT_EQ(l[1].generation, 1u);
    EXPECT_EQ(l[1].reason, "crash");
    EXPECT_TRUE(lines.has("BRAIN_TRIAL_TIMEOUT: candidate alive but never ready — killing before rollback"));
    EXPECT_TRUE(lines.has_prefix("BRAIN_PROMOTE_GATE_NOT_DRAINED: generation 0 — ready latched"));
    EXPECT_FALSE(lines.has_prefix("BRAIN_RESTART: supervised respawn"));  // no back-off sleep
    EXPECT_TRUE(test_support::eventually([&] { return sys::proc_is_gone(l[0].pid); }));
    std::lock_guard lock(release.mu);
    EXPECT_EQ(release.rollbacks, 1);
    EXPECT_TRUE(release.applied.empty());
}

TEST(BrainSupervisor, WrongBytesAreRejectedAndRightBytesPromoted) {
    const std::string good(64, 'a'), bad(64, 'b');
    for (bool right : {false, true}) {
        SCOPED_TRACE(right ? "right bytes" : "wrong bytes");
        Bench b;
        Lines lines;
        FakeRelease release;
        release.staged_hash = good;
        auto old = b.program("old.sh", "exec sleep 60");
        auto candidate = b.program("new.sh", Bench::write_ready(right ? good : bad) + "\nexec sleep 60");
        release.record = pending(old);
        Running run(release.store(b.ready), quick(lines), candidate);
        if (right) {
            ASSERT_TRUE(test_support::eventually([&] {
                return lines.has(
                    "BRAIN_PROMOTED: candidate v1.2.0 signalled ready (generation 0) — swap accepted");
            }));
            std::lock_guard lock(release.mu);
            EXPECT_EQ(release.applied, std::vector<std::string>{"1.2.0"});
            EXPECT_EQ(release.rollbacks, 0);
        } else {
            ASSERT_TRUE(b.launched(2));
            EXPECT_TRUE(
                lines.has("BRAIN_PROMOTE_REJECTED: candidate v1.2.0 ready but running the WRONG bytes "
                          "(generation 0) — rolling back (KH 6.11)"));
            EXPECT_EQ(b.launches()[1].program, old.string());
            std::lock_guard lock(release.mu);
            EXPECT_EQ(release.rollbacks, 1);
            EXPECT_TRUE(release.applied.empty());
        }
    }
}

TEST(BrainSupervisor, AStaleOrOlderReadyNeverPromotes) {
    Bench b;
    Lines lines;
    FakeRelease release;
    // Left by a brain of the same number from an earlier daemon run: removed before the candidate starts.
    std::ofstream(b.ready) << R"({"pid":1,"generation":0})";
    auto old = b.program("old.sh", "exec sleep 60");
    // The candidate itself reports an older generation.
    auto candidate = b.program("new.sh", "set -- x x x 7 x x\n" + Bench::write_ready() + "\nexec sleep 60");
    release.record = pending(old);
    auto settings = quick(lines);
    settings.trial_window = 500ms;
    Running run(release.store(b.ready), settings, candidate);
    ASSERT_TRUE(b.launched(2));
    EXPECT_TRUE(lines.has("BRAIN_TRIAL_TIMEOUT: candidate alive but never ready — killing before rollback"));
    EXPECT_FALSE(lines.has_prefix("BRAIN_PROMOTED"));
    std::lock_guard lock(release.mu);
    EXPECT_TRUE(release.applied.empty());
}

TEST(PromoteBytesCheck, MissingDigestsPromoteUnverified) {
    struct Case {
        std::optional<std::string> staged, ready;
        PromoteBytesVerdict verdict;
        std::string line;
    };
    const std::string a(64, 'a'), b(64, 'b');
    const std::vector<Case> cases = {
        {a, a, PromoteBytesVerdict::Verified, ""},
        {a, b, PromoteBytesVerdict::Mismatch, ""},
        {std::nullopt, a, PromoteBytesVerdict::Unverified, "PROMOTE_BYTES_UNVERIFIED:1.2.0:artifact-hash-absent"},
        {a, std::nullopt, PromoteBytesVerdict::Unverified, "PROMOTE_BYTES_UNVERIFIED:1.2.0:ready-hash-absent"},
        {std::nullopt, std::nullopt, PromoteBytesVerdict::Unverified,
         "PROMOTE_BYTES_UNVERIFIED:1.2.0:artifact-hash-absent"},
        // The staged digest is lower case; the recorded one is compared as it stands.
        {a, std::string(64, 'A'), PromoteBytesVerdict::Mismatch, ""},
    };
    for (const auto& c : cases) {
        Lines lines;
        ReleaseStore s;
        s.staged_artifact_hash = [&](const std::string& v) {
            EXPECT_EQ(v, "1.2.0");
            return c.staged;
        };
        s.ready_exe_hash = [&] { return c.ready; };
        EXPECT_EQ(promote_bytes_check(s, "1.2.0", lines.sink()), c.verdict);
        EXPECT_EQ(lines.all(),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST(BrainSupervisor, RespawnsWithBackoffAndCyclesAtOnceOnAPlannedRestart) {
    Bench b;
    Lines lines;
    FakeRelease release;
    auto brain =
        b.program("brain.sh", "[ \"$4\" = 0 ] && exit 3\n[ \"$4\" = 1 ] && kill -9 $$\nexec sleep 60");
    auto settings = quick(lines);
    settings.backoff = BackoffPolicy{1000ms, 60s, 30s};
    Running run(release.store(b.ready), settings, brain);
    ASSERT_TRUE(b.launched(3, 15s));
    EXPECT_TRUE(lines.has("BRAIN_EXIT: brain child exited (exit code: 3) — respawning"));
    EXPECT_TRUE(lines.has("BRAIN_EXIT: brain child exited (signal: 9) — respawning"));
    EXPECT_TRUE(lines.has("BRAIN_RESTART: supervised respawn in 2s"));
    EXPECT_TRUE(lines.has("BRAIN_RESTART: supervised respawn in 4s"));

    const auto before = b.launches();
    run.bell().request_restart();
    ASSERT_TRUE(b.launched(4, 2s));  // no back-off sleep
    auto l = b.launches();
    EXPECT_EQ(l[3].generation, 3u);
    EXPECT_EQ(l[3].reason, "update");
    EXPECT_TRUE(lines.has("BRAIN_UPDATE_RESTART: planned restart — cycling brain onto the swapped binary"));
    EXPECT_TRUE(lines.has("BRAIN_RESTART: planned update respawn (generation 3)"));
    EXPECT_FALSE(run.bell().restart_pending());  // consumed: one request, one cycle
    EXPECT_TRUE(test_support::eventually([&] { return sys::proc_is_gone(before[2].pid); }));
}

TEST(BrainSupervisor, ASpawnFailureIsLoggedAndRetriedWithTheNextGeneration) {
    Bench b;
    Lines lines;
    FakeRelease release;
    auto settings = quick(lines);
    Running run(release.store(b.ready), settings, b.dir.path / "missing");
    ASSERT_TRUE(test_support::eventually([&] {
        int n = 0;
        for (const auto& l : lines.all())
            n += l.starts_with("BRAIN_SPAWN_FAIL: ");
        return n >= 2;
    }));
}

TEST(BrainSupervisor, AStopDuringTheBackoffEndsTheThreadPromptly) {
    Bench b;
    Lines lines;
    FakeRelease release;
    auto brain = b.program("brain.sh", "exit 1");
    auto settings = quick(lines);
    settings.backoff = BackoffPolicy{10s, 60s, 30s};
    settings.poll = 200ms;
    Running run(release.store(b.ready), settings, brain);
    ASSERT_TRUE(
        test_support::eventually([&] { return lines.has("BRAIN_RESTART: supervised respawn in 20s"); }));
    // The raised stop ends the 20 s back-off at once; the bound leaves room
    // for a loaded machine while still failing a wait-out.
    EXPECT_LE(run.halt(), 2s);
    EXPECT_EQ(b.launches().size(), 1u);
}

// True once the supervisor thread of this process sleeps (in its wait on the brain).
bool supervisor_asleep() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // The kernel keeps 15 characters of the name.
        if (!test_support::read_file(task.path() / "comm").starts_with("brain-supervis")) continue;
        const auto stat = test_support::read_file(task.path() / "stat");
        const auto after_name = stat.rfind(')');
        return after_name != std::string::npos && stat.compare(after_name, 3, ") S") == 0;
    }
    return false;
}

TEST(BrainSupervisor, AnIdleSupervisorWakesForARestartAStopAndTheBrainsEnd) {
    // With an hour between looks, only a wake ends the supervisor's wait in time.
    struct Case {
        std::string name;
        std::string body;
        std::function<void(Running&)> act;
        std::function<void(Bench&, Lines&, const Launch&)> check;
    };
    const std::vector<Case> cases = {
        {"restart", "exec sleep 60", [](Running& run) { run.bell().request_restart(); },
         [](Bench& b, Lines& lines, const Launch& first) {
             ASSERT_TRUE(b.launched(2, 20s));
             EXPECT_EQ(b.launches()[1].reason, "update");
             EXPECT_TRUE(
                 lines.has("BRAIN_UPDATE_RESTART: planned restart — cycling brain onto the "
                           "swapped binary"));
             EXPECT_TRUE(test_support::eventually([&] { return sys::proc_is_gone(first.pid); }, 20s));
         }},
        {"stop", "exec sleep 60", [](Running& run) { run.raise_stop(); },
         [](Bench& b, Lines&, const Launch& first) {
             EXPECT_TRUE(test_support::eventually([&] { return sys::proc_is_gone(first.pid); }, 20s));
             EXPECT_EQ(b.launches().size(), 1u);
         }},
        {"brain's end", "[ \"$4\" = 0 ] && read _ < \"$READY.go\" && exit 4\nexec sleep 60", [](Running&) {},
         [](Bench& b, Lines& lines, const Launch&) {
             std::ofstream(b.dir.path / "brain.ready.go") << "go\n";
             ASSERT_TRUE(b.launched(2, 20s));
             EXPECT_TRUE(lines.has("BRAIN_EXIT: brain child exited (exit code: 4) — respawning"));
             EXPECT_EQ(b.launches()[1].reason, "crash");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        Lines lines;
        FakeRelease release;
        ASSERT_EQ(::mkfifo((b.dir.path / "brain.ready.go").c_str(), 0600), 0);
        auto settings = quick(lines);
        settings.poll = std::chrono::hours(1);
        auto brain = b.program("brain.sh", c.body);
        Running run(release.store(b.ready), settings, brain);
        ASSERT_TRUE(b.launched(1));
        const auto first = b.launches()[0];
        ASSERT_TRUE(test_support::eventually(supervisor_asleep, 20s));
        c.act(run);
        c.check(b, lines, first);
        // A lost wake would leave the thread in its wait for the hour: the
        // brains' ends after the stop let the halt return whatever the case found.
        run.raise_stop();
        // Brains that ended were reaped by the supervisor, and their ids may be
        // others' by now; one still this process's child is unreaped, so its
        // id (and its group's) is still that brain's.
        const auto self = std::optional<sys::Pid>(sys::current_pid());
        for (const auto& l : b.launches())
            if (sys::process_parent_pid(l.pid) == self) (void)sys::kill_process_group(l.pid, SIGKILL);
    }
}

TEST(BrainSupervisor, AStopInTheSteadyStateKillsTheBrainsGroup) {
    Bench b;
    Lines lines;
    FakeRelease release;
    const auto child_file = b.dir.path / "child";
    auto brain = b.program("brain.sh", "sleep 60 &\necho $! > '" + child_file.string() + "'\nwait");
    Running run(release.store(b.ready), quick(lines), brain);
    ASSERT_TRUE(b.launched(1));
    ASSERT_TRUE(test_support::eventually([&] { return !test_support::read_file(child_file).empty(); }));
    const auto grandchild = static_cast<sys::Pid>(std::stoul(test_support::read_file(child_file)));
    const auto brain_pid = b.launches()[0].pid;
    ASSERT_TRUE(sys::pid_alive(grandchild));
    run.halt();
    EXPECT_TRUE(sys::proc_is_gone(brain_pid));
    EXPECT_TRUE(test_support::eventually([&] { return sys::proc_is_gone(grandchild); }, 2s));
}

TEST(ReapJob, TerminateReachesDescendantsThatLeftTheGroup) {
    Bench b;
    Lines lines;
    FakeRelease release;
    const auto child_file = b.dir.path / "child";
    // setsid takes the grandchild out of the brain's group and session.
    auto brain =
        b.program("brain.sh", "setsid sleep 60 &\necho $! > '" + child_file.string() + "'\nexec sleep 60");
    auto job = reap_job_create();
    SpawnContext ctx{brain, nullptr, job};
    auto child = brain_spawn(ctx, 0, StartReason::Cold, std::nullopt);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(test_support::eventually([&] { return !test_support::read_file(child_file).empty(); }));
    const auto leaver = static_cast<sys::Pid>(std::stoul(test_support::read_file(child_file)));
    ASSERT_TRUE(test_support::eventually([&] { return sys::pid_alive(leaver); }));
    reap_job_terminate(job.get());
    EXPECT_TRUE(test_support::eventually([&] { return sys::proc_is_gone(leaver); }, 2s));
    (void)child->wait_status(5000);
}

TEST(ExitStatusText, ExitAndSignal) {
    EXPECT_EQ(exit_status_text(sys::WaitStatus{3, std::nullopt}), "exit code: 3");
    EXPECT_EQ(exit_status_text(sys::WaitStatus{std::nullopt, 9}), "signal: 9");
}

}  // namespace vyn::brain::supervisor_test
