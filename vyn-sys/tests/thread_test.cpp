// The stop bell: a raise wakes a long wait on its flag at once, a wait on
// another flag goes back to sleep, and a wait that runs out says so; a token
// linked to a flag is requested by its raise.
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

TEST(StopBell, ALinkedTokenIsRequestedByTheRaiseOfItsFlagOnly) {
    std::atomic<bool> mine{false}, other{false};
    StopLink link(mine);
    StopLink bystander(other);
    EXPECT_FALSE(link.token().stop_requested());
    stop_raise(mine);
    EXPECT_TRUE(link.token().stop_requested());
    EXPECT_FALSE(bystander.token().stop_requested());
    // Made after the raise: requested from the start, or a wait on it would never end.
    StopLink late(mine);
    EXPECT_TRUE(late.token().stop_requested());
}

}  // namespace
}  // namespace vyn::sys
