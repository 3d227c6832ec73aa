// The stop bell: a raise wakes a long wait on its flag at once, a wait on
// another flag goes back to sleep, and a wait that runs out says so; a token
// linked to a flag is requested by its raise. A thread started on a given
// processor ends up with its starter's processors, whatever the placement
// did, and still runs when the placement is refused.
#include "vyn/sys/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace vyn::sys {
namespace {

using namespace std::chrono_literals;

std::vector<int> processors_of_this_thread() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    return cpus;
}

bool restrict_this_thread(const std::vector<int>& cpus) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : cpus)
        CPU_SET(cpu, &mask);
    return ::sched_setaffinity(0, sizeof mask, &mask) == 0;
}

// The highest processor number a mask can name: no machine this runs on has
// it, so a thread placed there is refused.
constexpr int absent_cpu = CPU_SETSIZE - 1;

bool placement_on_absent_cpu_is_refused() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(absent_cpu, &one);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    pthread_t handle{};
    int rc = ::pthread_attr_setaffinity_np(&attr, sizeof one, &one);
    if (rc == 0) rc = ::pthread_create(&handle, &attr, [](void*) -> void* { return nullptr; }, nullptr);
    ::pthread_attr_destroy(&attr);
    if (rc == 0) ::pthread_join(handle, nullptr);
    return rc != 0;
}

TEST(PlacedThread, EndsWithItsStartersProcessorsWhereverItFirstRan) {
    const auto all = processors_of_this_thread();
    ASSERT_FALSE(all.empty());
    ASSERT_TRUE(placement_on_absent_cpu_is_refused()) << "the refused row would not walk the fallback";
    struct Case {
        const char* name;
        std::vector<int> caller;  // the starter's processors, set by the test
        // The processor asked for, given the starter's current one.
        std::function<int(int)> first;
        bool here;  // started through start_thread_here
    };
    std::vector<int> two(all.begin(), all.begin() + std::min<std::size_t>(2, all.size()));
    std::vector<Case> cases = {
        {"here, inherited processors", all, nullptr, true},
        {"here, a one-processor mask", {all.back()}, nullptr, true},
        {"here, a two-processor mask", two, nullptr, true},
        // Placed outside the starter's mask: only the take-back brings it home.
        {"first on a processor the starter may not use", {all.front()},
         [&](int) { return all.size() > 1 ? all.back() : all.front(); }, false},
        {"placement refused", two, [](int) { return absent_cpu; }, false},
        {"no placement asked", two, [](int) { return -1; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::vector<int>> seen;
        int runs = 0;
        bool started = false;
        // A thread of its own, so the restriction dies with it.
        std::thread caller([&] {
            if (!restrict_this_thread(c.caller)) return;
            auto body = [&] {
                ++runs;
                seen = processors_of_this_thread();
            };
            auto thread = c.here ? start_thread_here("placed-test", 0, body)
                                 : start_thread_first_on(c.first(::sched_getcpu()), "placed-test", 0, body);
            if (!thread) return;
            started = true;
            thread->join();
        });
        caller.join();
        ASSERT_TRUE(started);
        EXPECT_EQ(runs, 1);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(*seen, c.caller);
    }
}

TEST(PlacedThread, TakesTheStackSizeAsked) {
    // Larger than the 8 MiB a plain thread gets, as the command line's is.
    constexpr std::size_t asked = 32u << 20;
    std::size_t reported = 0;
    auto thread = start_thread_here("stack-test", asked, [&] {
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
        ::pthread_attr_getstacksize(&attr, &reported);
        ::pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_GE(reported, asked);
}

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
