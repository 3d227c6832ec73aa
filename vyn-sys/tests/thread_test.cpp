// The stop bell: a raise wakes a long wait on its flag at once, a wait on
// another flag goes back to sleep, and a wait that runs out says so.
#include "vyn/sys/thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vyn::sys {
namespace {

using namespace std::chrono_literals;

TEST(StopBell, ARaiseWakesOnlyTheWaitsOnItsFlag) {
    std::atomic<bool> mine{false}, other{false};
    bool other_woke = true;
    std::thread bystander([&] { other_woke = stop_wait_for(other, 400ms); });
    const auto started = std::chrono::steady_clock::now();
    std::thread raiser([&] {
        std::this_thread::sleep_for(50ms);
        stop_raise(mine);
    });
    EXPECT_TRUE(stop_wait_for(mine, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    raiser.join();
    bystander.join();
    EXPECT_FALSE(other_woke);  // its own flag was never set: the wait ran out
    EXPECT_TRUE(stop_wait_for(mine, 0ms));  // already raised: no wait
}

}  // namespace
}  // namespace vyn::sys
