// The stop bell: a raise wakes a long wait on its flag at once, a wait on
// another flag goes back to sleep, and a wait that runs out says so; a token
// linked to a flag is requested by its raise. A helper that leaves its
// creator's processor runs elsewhere, and stays put when there is nowhere else.
#include "vyn/sys/thread.hpp"

#include <pthread.h>
#include <sched.h>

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

cpu_set_t affinity_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof set, &set), 0);
    return set;
}

TEST(LeaveCreatorCpu, MovesOffTheProcessorItRanOnAndKeepsTheOthers) {
    const cpu_set_t allowed = affinity_of_this_thread();
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor only";
    std::thread([] {
        const cpu_set_t before = affinity_of_this_thread();
        const int here = ::sched_getcpu();
        leave_creator_cpu();
        const cpu_set_t after = affinity_of_this_thread();
        EXPECT_FALSE(CPU_ISSET(here, &after));
        EXPECT_EQ(CPU_COUNT(&after), CPU_COUNT(&before) - 1);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (cpu != here) {
                EXPECT_EQ(CPU_ISSET(cpu, &after), CPU_ISSET(cpu, &before)) << cpu;
            }
        }
        // The move happens at once, not at the thread's next wake-up.
        EXPECT_NE(::sched_getcpu(), here);
    }).join();
}

TEST(LeaveCreatorCpu, StaysWhereItIsWhenNoOtherProcessorIsAllowed) {
    std::thread([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
        leave_creator_cpu();
        const cpu_set_t after = affinity_of_this_thread();
        EXPECT_TRUE(CPU_EQUAL(&after, &one));  // an empty set would be refused, or strand the thread
    }).join();
}

}  // namespace
}  // namespace vyn::sys
