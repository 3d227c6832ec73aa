// The supervisor: the restart rules as a table, then real services (small
// shell scripts) under a fast policy: relaunch and latch, a start that cannot
// happen, stops, quiesces and starts that race.
#include "vyn/hubs/servicehost/service_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vyn/sys/process.hpp"
#include "vyn/testing/hubs/service_fixture.hpp"

namespace vyn::hubs::servicehost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::hubs::eventually;
using testing::hubs::LineLog;
using K = RestartDecision::Kind;

TEST(RestartDecision, CountsEveryExitAndLatchesOnQuickRunsOrTooManyCrashes) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> runs;
        std::vector<RestartDecision> decisions;
    };
    const std::vector<Case> cases{
        {"quick exits", {0, 4999, 10}, {{K::Relaunch, 1000}, {K::Relaunch, 2000}, {K::LatchStartupFault}}},
        {"stable runs",
         {5000, 10000, 10000, 10000, 10000, 10000},
         {{K::Relaunch, 1000},
          {K::Relaunch, 2000},
          {K::Relaunch, 4000},
          {K::Relaunch, 8000},
          {K::Relaunch, 16000},
          {K::LatchGaveUp}}},
        // A stable run sets the quick count back; the crash count never goes back.
        {"short, short, stable, short, short, stable",
         {10, 10, 5000, 10, 10, 5000},
         {{K::Relaunch, 1000},
          {K::Relaunch, 2000},
          {K::Relaunch, 4000},
          {K::Relaunch, 8000},
          {K::Relaunch, 16000},
          {K::LatchGaveUp}}},
    };
    for (const auto& c : cases) {
        RestartCounters counters;
        for (std::size_t i = 0; i < c.runs.size(); ++i)
            EXPECT_EQ(restart_decision(counters, restart_policy_default(), c.runs[i]), c.decisions[i])
                << c.name << ", exit " << i + 1;
    }
    const auto policy = restart_policy_default();
    EXPECT_EQ(restart_backoff(policy, 0), 0u);
    EXPECT_EQ(restart_backoff(policy, 7), 60000u);
    RestartPolicy huge;
    huge.base_backoff_ms = std::uint64_t{1} << 62;
    huge.max_backoff_ms = ~std::uint64_t{0};
    EXPECT_EQ(restart_backoff(huge, 40), ~std::uint64_t{0});
    RestartCounters full{~0u, ~0u};
    EXPECT_EQ(restart_decision(full, policy, 5000).kind, K::LatchGaveUp);
    EXPECT_EQ(full.crashes, ~0u);
}

class Supervised : public ::testing::Test {
  protected:
    Supervised() { policy = RestartPolicy{20, 1000, 1500, 6, 3}; }

    std::shared_ptr<ServiceHost> make_host(ServiceProcs procs = service_procs_system()) {
        return service_host_new(home.home(), log, std::move(procs));
    }
    // Starts option "a" on a script of the adapter's directory.
    std::expected<bool, std::string> start(ServiceHost& host, const std::string& body,
                                           std::uint64_t grace_ms = 30000) {
        home.script("a", "svc.sh", body);
        runtime::manifest::Service service{"{adapter_dir}/svc.sh", runtime::manifest::ServiceStart::Boot,
                                           grace_ms};
        return service_start(host, "a", "a", home.source("a"), service, service_dir_of(host, "a"), policy);
    }
    fs::path dir(ServiceHost& host) const { return service_dir_of(host, "a"); }

    testing::hubs::ServiceHome home;
    std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
    RestartPolicy policy;
};

TEST_F(Supervised, AServiceThatExitsAtOnceIsRelaunchedWithBackOffThenLatchedWithItsOutput) {
    auto host = make_host();
    ASSERT_EQ(start(*host, "echo \"boom $$\"\nexit 3\n"), true);
    ASSERT_TRUE(eventually([&] { return service_latch(*host, "a").has_value(); }));
    const std::string text = log->text();
    EXPECT_EQ(log->count("SERVICE_STARTED:a: pid "), 3u) << text;
    EXPECT_NE(text.find("(crash 1/6, relaunch in 20ms)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(crash 2/6, relaunch in 40ms)\n"), std::string::npos) << text;
    EXPECT_EQ(log->count("SERVICE_EXIT:a: code 3 after "), 2u) << text;
    const auto latch = service_latch(*host, "a");
    ASSERT_TRUE(latch && latch->detail);
    EXPECT_EQ(latch->kind, LatchKind::StartupFault);
    EXPECT_TRUE(latch->detail->starts_with("boom ")) << *latch->detail;
    EXPECT_NE(text.find("SERVICE_STARTUP_FAULT:a: 3 consecutive exits under 1500ms (last code 3) — a "
                        "configuration fault, not a flap\n" +
                        *latch->detail + "\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(dir(*host) / std::string(pid_file_name)));
    EXPECT_FALSE(service_supervised(*host, "a"));
    EXPECT_TRUE(supervised_options(*host).empty());
    // The latch stands until a reconcile clears it.
    EXPECT_EQ(service_latch(*host, "a"), latch);
    service_latch_clear(*host, "a");
    EXPECT_EQ(service_latch(*host, "a"), std::nullopt);
}

TEST_F(Supervised, StableRunsAreRelaunchedUntilTheCrashBudgetGivesUp) {
    policy = RestartPolicy{20, 1000, 300, 2, 3};
    auto host = make_host();
    // The capture is emptied once a run turns stable: only what came later stays.
    ASSERT_EQ(start(*host, "echo early\nsleep 0.8\necho late\nexit 1\n"), true);
    ASSERT_TRUE(eventually([&] { return service_latch(*host, "a").has_value(); }));
    EXPECT_EQ(service_latch(*host, "a"), (LatchEntry{LatchKind::GaveUp, std::nullopt}));
    const std::string text = log->text();
    EXPECT_NE(text.find("(crash 1/2, relaunch in 20ms)\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "SERVICE_GAVE_UP:a: 2 consecutive crash-exits (last code 1) — relaunch suppressed until the "
            "next daemon boot, re-registration or update-hold release\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(testing::read_text(dir(*host) / std::string(capture_file_name)), "late\n");
}

TEST_F(Supervised, ACommandThatCannotStartLatchesWithoutAProcess) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"   ", "empty service command"},
        {"/nonexistent/svc --flag", "spawn /nonexistent/svc: No such file or directory"},
        {"svc {port}", "no value for substitution key {port} in command: svc {port}"},
    };
    for (const auto& [command, detail] : cases) {
        auto host = make_host();
        runtime::manifest::Service service{command, runtime::manifest::ServiceStart::Boot, 30000};
        ASSERT_EQ(service_start(*host, "a", "a", home.source("a"), service, dir(*host), policy), true);
        ASSERT_TRUE(eventually([&] { return service_latch(*host, "a").has_value(); })) << command;
        EXPECT_EQ(service_latch(*host, "a"), (LatchEntry{LatchKind::StartupFault, detail}));
        EXPECT_TRUE(log->wait_for("SERVICE_STARTUP_FAULT:a: " + detail + "\n")) << log->text();
        EXPECT_EQ(log->count("SERVICE_STARTED"), 0u);
        EXPECT_FALSE(fs::exists(dir(*host) / std::string(pid_file_name)));
    }
}

TEST_F(Supervised, AStoppedServiceLosesItsWholeTreeAndRanWithTheServiceEnvironment) {
    test_support::ScopedEnv endpoint("VYN_ENDPOINT_ID", "e1");
    test_support::ScopedEnv token("VYN_API_TOKEN", "secret");
    test_support::ScopedEnv kept("VYN_SERVICE_TEST_KEPT", "yes");
    auto host = make_host();
    ASSERT_EQ(start(*host,
                    "env > \"$VYN_SERVICE_DIR/env\"\nsleep 30 &\necho $! > \"$VYN_SERVICE_DIR/child\"\n"
                    "wait\n"),
              true);
    runtime::manifest::Service again{"{adapter_dir}/svc.sh", runtime::manifest::ServiceStart::Boot, 30000};
    EXPECT_EQ(service_start(*host, "a", "a", home.source("a"), again, dir(*host), policy),
              false);  // already running
    const auto child_file = dir(*host) / "child";
    ASSERT_TRUE(eventually([&] { return !testing::read_text(child_file).empty(); }));
    // The script may write its child's pid before the supervisor has written its own record.
    ASSERT_TRUE(eventually([&] { return pid_record_read(dir(*host)).has_value(); }));
    const auto record = pid_record_read(dir(*host));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->image_path && record->start_stamp);
    const auto grandchild = static_cast<sys::Pid>(std::stoul(testing::read_text(child_file)));

    const std::string env = testing::read_text(dir(*host) / "env");
    EXPECT_NE(env.find("VYN_SERVICE_OPTION=a\n"), std::string::npos);
    EXPECT_NE(env.find("VYN_SERVICE_DIR=" + dir(*host).string() + "\n"), std::string::npos);
    EXPECT_NE(env.find("VYN_HOME=" + home.home().string() + "\n"), std::string::npos);
    EXPECT_NE(env.find("VYN_BIN=/"), std::string::npos);
    EXPECT_NE(env.find("VYN_SERVICE_TEST_KEPT=yes\n"), std::string::npos);
    EXPECT_EQ(env.find("VYN_ENDPOINT_ID"), std::string::npos);
    EXPECT_EQ(env.find("VYN_API_TOKEN"), std::string::npos);

    EXPECT_EQ(supervised_options(*host), std::vector<std::string>{"a"});
    supervisor_stop(*host, "a");
    EXPECT_FALSE(service_supervised(*host, "a"));
    EXPECT_TRUE(eventually([&] { return sys::proc_is_gone(record->pid) && sys::proc_is_gone(grandchild); }));
    EXPECT_FALSE(fs::exists(dir(*host) / std::string(pid_file_name)));
    EXPECT_EQ(log->count("SERVICE_KILL_UNCONFIRMED"), 0u);
    EXPECT_EQ(service_latch(*host, "a"), std::nullopt);
}

TEST_F(Supervised, AStopDuringTheRelaunchDelayEndsAtOnce) {
    policy = RestartPolicy{60000, 60000, 1500, 6, 3};
    auto host = make_host();
    ASSERT_EQ(start(*host, "exit 1\n"), true);
    ASSERT_TRUE(log->wait_for("relaunch in 60000ms)\n"));
    const auto before = std::chrono::steady_clock::now();
    supervisor_stop(*host, "a");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(log->count("SERVICE_STARTED"), 1u);
}

TEST_F(Supervised, AQuiesceWaitsForACooperativeExitThenForces) {
    {
        auto host = make_host();
        runtime::manifest::Service service{"x", runtime::manifest::ServiceStart::Boot, 100};
        EXPECT_EQ(service_quiesce(*host, "a", service), StopOutcome::NotRunning);
        EXPECT_TRUE(service_held(*host, "a"));
        EXPECT_FALSE(fs::exists(dir(*host) / std::string(stop_marker_name)));
    }
    {
        auto host = make_host();
        ASSERT_EQ(
            start(*host, "while [ ! -e \"$VYN_SERVICE_DIR/stop-requested\" ]; do sleep 0.05; done\nexit 0\n"),
            true);
        ASSERT_TRUE(log->wait_for("SERVICE_STARTED:a: "));
        runtime::manifest::Service service{"x", runtime::manifest::ServiceStart::Boot, 10000};
        EXPECT_EQ(service_quiesce(*host, "a", service), StopOutcome::Cooperative);
        EXPECT_TRUE(log->wait_for("SERVICE_QUIESCED:a: cooperative exit (code 0) under hold\n"))
            << log->text();
        EXPECT_FALSE(fs::exists(dir(*host) / std::string(stop_marker_name)));
        EXPECT_TRUE(service_held(*host, "a"));
        EXPECT_EQ(log->count("SERVICE_EXIT"), 0u);
        EXPECT_EQ(service_latch(*host, "a"), std::nullopt);
        service_hold_clear(*host, "a");
        EXPECT_FALSE(service_held(*host, "a"));
    }
    {
        auto host = make_host();
        ASSERT_EQ(start(*host, "exec sleep 30\n"), true);
        ASSERT_TRUE(eventually([&] { return pid_record_read(dir(*host)).has_value(); }));
        const auto pid = pid_record_read(dir(*host))->pid;
        runtime::manifest::Service service{"x", runtime::manifest::ServiceStart::Boot, 200};
        EXPECT_EQ(service_quiesce(*host, "a", service), StopOutcome::ForceKilled);
        EXPECT_TRUE(log->wait_for("SERVICE_FORCE_KILL:a: no cooperative exit within 200ms\n"));
        EXPECT_TRUE(sys::proc_is_gone(pid));
        EXPECT_FALSE(fs::exists(dir(*host) / std::string(stop_marker_name)));
        EXPECT_FALSE(service_supervised(*host, "a"));
    }
}

TEST_F(Supervised, AQuiesceWhoseKillDoesNotShowRefusesToCallTheGroundClear) {
    // The process table claims the child still runs after its kill.
    ServiceProcs stuck = service_procs_system();
    stuck.is_gone = [](sys::Pid) { return false; };
    stuck.start_stamp = [](sys::Pid) { return std::optional<std::uint64_t>(); };
    stuck.kill_confirm_ms = 100;
    auto host = make_host(stuck);
    ASSERT_EQ(start(*host, "exec sleep 30\n"), true);
    ASSERT_TRUE(eventually([&] { return pid_record_read(dir(*host)).has_value(); }));
    runtime::manifest::Service service{"x", runtime::manifest::ServiceStart::Boot, 100};
    const auto outcome = service_quiesce(*host, "a", service);
    EXPECT_EQ(outcome, StopOutcome::KillUnconfirmed);
    EXPECT_FALSE(stop_ground_clear(outcome));
    EXPECT_TRUE(
        log->wait_for("SERVICE_KILL_UNCONFIRMED:a: still reads alive after the force-kill — REFUSING to "
                      "report the ground clear\n"));
}

TEST_F(Supervised, RacingStartsRunOneInstanceAndAStaleStopMarkerIsCleared) {
    auto host = make_host();
    home.script("a", "svc.sh", "exec sleep 30\n");
    fs::create_directories(dir(*host));
    testing::write_text(dir(*host) / std::string(stop_marker_name), "");
    runtime::manifest::Service service{"{adapter_dir}/svc.sh", runtime::manifest::ServiceStart::Boot, 30000};
    std::atomic<int> started{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i)
        racers.emplace_back([&] {
            auto r = service_start(*host, "a", "a", home.source("a"), service, dir(*host), policy);
            if (r && *r) ++started;
        });
    for (auto& t : racers)
        t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_FALSE(fs::exists(dir(*host) / std::string(stop_marker_name)));
    ASSERT_TRUE(log->wait_for("SERVICE_STARTED:a: "));
    EXPECT_EQ(log->count("SERVICE_STARTED"), 1u);
}

}  // namespace
}  // namespace vyn::hubs::servicehost
