// Starting and stopping the daemon against stand-ins for the daemon, the
// launcher and the service manager, with the real operator stop marker and
// spawn lock in a temporary home; and two auto-starts racing for one daemon
// over a real seed socket.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/seed_socket.hpp"
#include "vyn/store/operator_stop.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"

namespace vyn::daemon {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

struct FakeService : ServiceControl {
    bool is_installed = false, is_active = false;
    std::optional<std::string> start_error;
    int starts = 0, stops = 0;
    bool installed() override { return is_installed; }
    bool active() override { return is_active; }
    std::expected<void, std::string> start() override {
        ++starts;
        if (start_error) return std::unexpected(*start_error);
        return {};
    }
    std::expected<void, std::string> stop() override {
        ++stops;
        return {};
    }
    std::string kind() override { return "systemd"; }
    std::optional<std::string> note() override { return std::nullopt; }
};

// A daemon that comes up when launched (or started by the service).
struct World {
    TempDir dir;
    std::atomic<bool> alive{false};
    std::atomic<int> probes{0}, launches{0}, seed_stops{0};
    bool launch_brings_up = true;
    // A wedged daemon: it takes the connection and never answers, so every
    // probe lasts its whole bound.
    bool probes_take_their_bound = false;
    std::vector<std::chrono::milliseconds> bounds;  // what each probe was given
    FakeService service;                            // copied into each control request
    std::expected<void, IoError> stop_result{};

    DaemonControl control() {
        DaemonControl c;
        c.home = dir.path;
        c.probe_alive = [this](std::chrono::milliseconds bound) {
            ++probes;
            bounds.push_back(bound);
            if (probes_take_their_bound) std::this_thread::sleep_for(bound);
            return alive.load();
        };
        c.launch_detached = [this]() -> std::expected<void, std::string> {
            ++launches;
            if (launch_brings_up) alive = true;
            return {};
        };
        c.service_control = [this] {
            auto s = std::make_unique<FakeService>(service);
            return std::unique_ptr<ServiceControl>(std::move(s));
        };
        c.seed_stop = [this] {
            ++seed_stops;
            if (stop_result) alive = false;
            return stop_result;
        };
        c.start_window = 200ms;
        c.probe_pause = 25ms;
        return c;
    }
};

std::string captured(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

TEST(DaemonLiveness, AutostartRoute) {
    EXPECT_EQ(autostart_route(true, false), 0);
    EXPECT_EQ(autostart_route(true, true), 0);
    EXPECT_EQ(autostart_route(false, true), 2);
    EXPECT_EQ(autostart_route(false, false), 1);
}

TEST(DaemonLiveness, AutostartLeavesARunningDaemonAloneSilently) {
    World w;
    w.alive = true;
    std::expected<AutostartOutcome, DaemonError> outcome;
    EXPECT_EQ(captured([&] { outcome = daemon_autostart(w.control()); }), "");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, AutostartOutcome::Running);
    EXPECT_EQ(w.launches, 0);
    EXPECT_FALSE(std::filesystem::exists(w.dir.path / "daemon-spawn.lock"));  // the lock was not taken
}

TEST(DaemonLiveness, AutostartDeclinesWhileTheOperatorStopStands) {
    World w;
    ASSERT_TRUE(store::operator_stop_set_in(w.dir.path));
    std::expected<void, DaemonError> result;
    auto err = captured([&] { result = daemon_autostart_if_needed(w.control()); });
    EXPECT_EQ(err, "DAEMON_START_DECLINED: daemon stopped by operator — vyn node start to resume\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DaemonError::Kind::Declined);
    EXPECT_EQ(result.error().text(), "daemon stopped by operator — vyn node start to resume");
    EXPECT_EQ(w.launches, 0);
}

// A daemon that holds the home but answers nothing (every connection taken)
// is busy, whatever marker stands: neither declined as stopped by the operator
// nor started a second time beside itself.
TEST(DaemonLiveness, AutostartSaysBusyBeforeADaemonThatHoldsTheHome) {
    for (const bool marked : {false, true}) {
        World w;
        if (marked) {
            ASSERT_TRUE(store::operator_stop_set_in(w.dir.path));
        }
        DaemonControl c = w.control();
        c.busy = [] { return true; };
        std::expected<void, DaemonError> result;
        auto err = captured([&] { result = daemon_autostart_if_needed(c); });
        EXPECT_TRUE(err.starts_with("DAEMON_BUSY: the daemon holds ")) << err;
        EXPECT_EQ(err.find("DECLINED"), std::string::npos) << err;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, DaemonError::Kind::Busy);
        EXPECT_EQ(w.launches, 0);
    }
}

// A daemon that holds the home and is still starting (busy too, as its
// guard is held and nothing answers) is waited for within the window, never
// called busy nor started again beside itself, also when it marks its start
// only as the look for a busy daemon waits: once it answers the command goes
// on; a start that outlasts the window is told as one.
TEST(DaemonLiveness, AutostartWaitsForADaemonStillStarting) {
    struct Case {
        const char* name;
        bool comes_up;
        int unmarked_looks;  // the looks at its mark before it is there
    };
    for (const Case c : {Case{"comes up", true, 0}, Case{"never answers", false, 0},
                         Case{"marked a moment late", true, 1}}) {
        SCOPED_TRACE(c.name);
        World w;
        DaemonControl control = w.control();
        control.busy = [] { return true; };
        auto looks = std::make_shared<int>(0);
        control.starting = [looks, c] { return (*looks)++ >= c.unmarked_looks; };
        auto probe = control.probe_alive;
        control.probe_alive = [&w, probe, c](std::chrono::milliseconds bound) {
            if (c.comes_up && w.probes >= 3) w.alive = true;
            return probe(bound);
        };
        std::expected<AutostartOutcome, DaemonError> outcome;
        auto err = captured([&] { outcome = daemon_autostart(control); });
        EXPECT_EQ(err.find("BUSY"), std::string::npos) << err;
        EXPECT_EQ(w.launches, 0);
        if (c.comes_up) {
            EXPECT_EQ(err, "");
            ASSERT_TRUE(outcome) << outcome.error().text();
            EXPECT_EQ(*outcome, AutostartOutcome::Running);
        } else {
            EXPECT_TRUE(err.starts_with("DAEMON_STARTING: the daemon ")) << err;
            EXPECT_NE(err.find("is starting"), std::string::npos) << err;
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, DaemonError::Kind::Starting);
        }
    }
}

TEST(DaemonLiveness, AutostartLaunchesAndWaitsForTheDaemon) {
    World w;
    std::expected<AutostartOutcome, DaemonError> outcome;
    auto err = captured([&] { outcome = daemon_autostart(w.control()); });
    EXPECT_EQ(err, "DAEMON_AUTOSTART: no daemon and no standing operator stop — starting one\n");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, AutostartOutcome::Started);
    EXPECT_EQ(w.launches, 1);
}

TEST(DaemonLiveness, NodeStartLiftsTheOperatorStop) {
    for (bool running : {false, true}) {
        World w;
        w.alive = running;
        ASSERT_TRUE(store::operator_stop_set_in(w.dir.path));
        auto started = daemon_ensure_running(w.control());
        ASSERT_TRUE(started) << started.error().text();
        EXPECT_EQ(started->outcome,
                  running ? DaemonStartOutcome::AlreadyRunning : DaemonStartOutcome::Launched);
        EXPECT_FALSE(store::operator_stop_standing_in(w.dir.path));
        EXPECT_EQ(w.launches, running ? 0 : 1);
    }
}

TEST(DaemonLiveness, StartThroughTheServiceOrFallBackToALaunch) {
    World w;
    w.service.is_installed = true;
    auto by_service = daemon_ensure_running(w.control());
    ASSERT_FALSE(by_service);  // the fake service starts nothing: the window runs out
    EXPECT_EQ(by_service.error().kind, DaemonError::Kind::TimedOut);
    EXPECT_EQ(w.launches, 0);

    w.service.start_error = "unit failed";
    std::expected<DaemonStart, DaemonError> fallback;
    auto err = captured([&] { fallback = daemon_ensure_running(w.control()); });
    EXPECT_EQ(err, "DAEMON_SERVICE_START_FALLBACK: unit failed — starting a manual daemon\n");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->outcome, DaemonStartOutcome::Launched);
}

TEST(DaemonLiveness, ADaemonThatNeverAnswersRunsOutTheStartWindow) {
    World w;
    w.launch_brings_up = false;
    const auto began = std::chrono::steady_clock::now();
    auto started = daemon_ensure_running(w.control());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, DaemonError::Kind::TimedOut);
    EXPECT_EQ(started.error().text(), "daemon did not come up within the start window");
    // One probe before the launch, then one per 25 ms pause of the 200 ms window
    // and one after its end; sleeps that overrun only make them fewer.
    EXPECT_GE(w.probes, 3);
    EXPECT_LE(w.probes, 1 + 8 + 1);
    EXPECT_GE(took, 200ms);
    // It ends with its own window: the default window, or a probe bound on top, would be longer.
    EXPECT_LT(took, 200ms + probe_bound);
}

// A daemon that accepts and never answers: each probe takes the time it is
// given. The window is wall-clock time with the probes in it, so every start
// path ends shortly after it, instead of after a probe bound per pause.
TEST(DaemonLiveness, AWedgedDaemonCostsOneWindowNotAProbeBoundPerPause) {
    struct StartPath {
        const char* name;
        std::function<bool(const DaemonControl&)> run;
    };
    const StartPath paths[] = {
        {"autostart", [](const DaemonControl& c) { return !daemon_autostart(c); }},
        {"ensure_running", [](const DaemonControl& c) { return !daemon_ensure_running(c); }},
        {"start_unprobed", [](const DaemonControl& c) { return !daemon_start_unprobed(c); }},
    };
    for (const auto& path : paths) {
        World w;
        w.launch_brings_up = false;
        w.probes_take_their_bound = true;
        DaemonControl c = w.control();
        c.start_window = 1500ms;
        const auto began = std::chrono::steady_clock::now();
        bool failed = false;
        (void)captured([&] { failed = path.run(c); });
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(failed) << path.name;
        EXPECT_GE(took, 1500ms) << path.name;
        // Unbounded by the window, the first probe alone would take probe_bound.
        EXPECT_LT(took, 1500ms + probe_floor + 700ms) << path.name;
        for (auto bound : w.bounds) {
            EXPECT_GE(bound, probe_floor) << path.name;
            EXPECT_LE(bound, 1500ms) << path.name;
        }
    }
}

TEST(DaemonLiveness, StopRoutes) {
    {
        World w;  // nothing runs, no service
        auto stopped = daemon_stop(w.control());
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->outcome, DaemonStopOutcome::NotRunning);
        EXPECT_EQ(w.seed_stops, 0);
    }
    {
        World w;  // an active service is stopped through its manager, daemon answering or not
        w.service.is_installed = w.service.is_active = true;
        auto stopped = daemon_stop(w.control());
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->outcome, DaemonStopOutcome::StoppedByService);
        EXPECT_EQ(stopped->service_kind, "systemd");
    }
    {
        World w;
        w.alive = true;
        auto stopped = daemon_stop(w.control());
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->outcome, DaemonStopOutcome::Stopped);
        EXPECT_EQ(w.seed_stops, 1);
    }
    {
        // The stop answers once the process has ended, and not before: one
        // that outlives the wait is a failure naming the lock it still holds.
        World w;
        w.alive = true;
        DaemonControl c = w.control();
        std::vector<std::chrono::milliseconds> waits;
        c.wait_exited = [&](std::chrono::milliseconds bound) {
            waits.push_back(bound);
            return false;
        };
        auto stopped = daemon_stop(c);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, DaemonError::Kind::TimedOut);
        EXPECT_NE(stopped.error().text().find((w.dir.path / "daemon.lock").string() + " after 10000 ms"),
                  std::string::npos)
            << stopped.error().text();
        EXPECT_EQ(waits, std::vector{c.exit_wait});
        c.wait_exited = [](std::chrono::milliseconds) { return true; };
        w.alive = true;
        auto ended = daemon_stop(c);
        ASSERT_TRUE(ended) << ended.error().text();
        EXPECT_EQ(ended->outcome, DaemonStopOutcome::Stopped);
    }
    {
        World w;
        w.alive = true;
        w.stop_result = std::unexpected(IoError::timed_out(std::string(stop_barrier_message)));
        auto stopped = daemon_stop(w.control());
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, DaemonError::Kind::TimedOut);
        EXPECT_EQ(stopped.error().text(), stop_barrier_message);
    }
}

// Two commands that need a daemon start at the same moment: the spawn lock and
// the re-check under it make the second find the daemon the first launched.
TEST(DaemonLiveness, ConcurrentAutostartsLaunchOneDaemon) {
    testing::TempRuntime rt;
    TempDir home;
    const std::string seed_name = daemon_socket_name_in(home.path, DaemonSocket::Seed);
    std::atomic<int> launches{0};
    std::mutex serve_mu;
    std::vector<std::future<std::expected<void, IoError>>> served;

    DaemonControl control = daemon_control_for_home(home.path);
    control.service_control = [] { return std::unique_ptr<ServiceControl>(std::make_unique<FakeService>()); };
    control.launch_detached = [&]() -> std::expected<void, std::string> {
        ++launches;
        std::lock_guard lock(serve_mu);
        served.push_back(
            std::async(std::launch::async, [&] { return seed_serve(seed_name, seed_map_new()); }));
        return {};
    };

    std::string err = captured([&] {
        auto a = std::async(std::launch::async, [&] { return daemon_autostart(control); });
        auto b = std::async(std::launch::async, [&] { return daemon_autostart(control); });
        auto ra = a.get(), rb = b.get();
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ((*ra == AutostartOutcome::Started) + (*rb == AutostartOutcome::Started), 1);
        EXPECT_EQ((*ra == AutostartOutcome::Running) + (*rb == AutostartOutcome::Running), 1);
    });
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(err, "DAEMON_AUTOSTART: no daemon and no standing operator stop — starting one\n");

    ASSERT_TRUE(seed_stop(seed_name));
    for (auto& s : served)
        EXPECT_TRUE(s.get());
}

TEST(DaemonLiveness, ProbeIsBoundedAgainstAWedgedDaemon) {
    testing::TempRuntime rt;
    TempDir home;
    // A listener that never accepts: the connection sits in its backlog.
    auto wedged = wire::transport_listen(daemon_socket_name_in(home.path, DaemonSocket::Seed));
    ASSERT_TRUE(wedged);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(daemon_probe_alive_in(home.path));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, probe_bound - 50ms);
    EXPECT_LT(took, probe_bound + 1s);
}

}  // namespace
}  // namespace vyn::daemon
