// The worker loop on a thread over a fixture home: where its first tick falls
// on the deadline anchor's grid, and how soon it ends after its stop flag.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pulse_fixture.hpp"

namespace vyn::brain::pulse::worker_test {

using fixture::PulseHome;
using namespace std::chrono_literals;

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

struct Running {
    PulseHome& h;
    std::atomic<bool> stop{false};
    std::thread thread;
    Running(PulseHome& home, store::AnchorMode mode, std::string session = "sess-1") : h(home) {
        thread = std::thread([this, mode, session] { pulse_worker_run(*h.ctx, session, stop, mode); });
    }
    ~Running() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    // How long the thread took to end after the flag was set.
    std::chrono::milliseconds stop_now() {
        const auto t0 = std::chrono::steady_clock::now();
        stop = true;
        thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
};

std::optional<std::uint64_t> last_active(const PulseHome& h) {
    auto record = store::info_read(h.dir());
    return record ? record->last_active_ms : std::nullopt;
}

TEST(PulseWorker, ANewAnchorTicksAtOnceAndStopsWithoutWaitingForItsGrid) {
    PulseHome h;
    h.write_record();
    h.open("", PulseConfig{
                   .pulse_period_ms = 60'000, .protection_window_ms = 2'000, .auto_suspend_after_ms = {}});
    const auto before = wall_ms();
    Running worker(h, store::AnchorMode::Fresh);
    ASSERT_TRUE(test_support::eventually([&] { return last_active(h).has_value(); }, 3s));
    EXPECT_GE(*last_active(h), before);
    // Now it waits a minute for its next grid time: the stop ends that wait.
    EXPECT_LT(worker.stop_now(), 30s);
    EXPECT_TRUE(std::filesystem::exists(store::deadline_anchor_path(h.home, "sess-1")));
}

TEST(PulseWorker, AResumedAnchorWaitsForItsNextGridTime) {
    PulseHome h;
    h.write_record();
    h.open("",
           PulseConfig{.pulse_period_ms = 1'000, .protection_window_ms = 2'000, .auto_suspend_after_ms = {}});
    // An anchor 400 ms into its period: the next grid time is about 600 ms away.
    const auto now = wall_ms();
    ASSERT_TRUE(store::deadline_anchor_open_in(h.home, "sess-1", 1'000, store::AnchorMode::Fresh, now - 400));
    Running worker(h, store::AnchorMode::Resume);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(last_active(h).has_value());
    ASSERT_TRUE(test_support::eventually([&] { return last_active(h).has_value(); }, 3s));
    EXPECT_GE(*last_active(h), now + 600 - 5);
    EXPECT_LT(worker.stop_now(), 5s) << "a stop ends the worker without running on";
}

TEST(PulseWorker, AHostileSessionIdNeverNamesAnotherPath) {
    PulseHome h;
    h.write_record();
    h.open("", PulseConfig{
                   .pulse_period_ms = 60'000, .protection_window_ms = 2'000, .auto_suspend_after_ms = {}});
    Running worker(h, store::AnchorMode::Fresh, "../../escape");
    ASSERT_TRUE(test_support::eventually([&] { return last_active(h).has_value(); }, 3s));
    worker.stop_now();
    EXPECT_FALSE(std::filesystem::exists(h.tmp.path / "escape.json"));
    EXPECT_TRUE(std::filesystem::exists(store::deadline_anchor_path(h.home, "../../escape")));
}

}  // namespace vyn::brain::pulse::worker_test
