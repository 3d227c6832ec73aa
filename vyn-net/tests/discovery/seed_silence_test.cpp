// The pings to the table's bootstrap nodes: while every one leaves us
// unanswered, spaced out from the first gap to the last and started afresh
// once they answer; after a lookup that found nothing, at most every
// `seed_ping_every`, none while they are silent, and none the window has no
// room for.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "discovery/seed_silence.hpp"

namespace vyn::net::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = SeedSilence::Clock;

// The loop's passes every 100 ms over `span` with the bootstrap nodes
// `silent`: when each ping went, from `from`.
std::vector<Clock::duration> silent_pings(SeedSilence& s, TableWindow& w, Clock::time_point& now, Clock::duration span,
                                   bool silent, Clock::time_point from) {
    std::vector<Clock::duration> out;
    for (const auto end = now + span; now < end; now += 100ms)
        if (s.watch(silent, now, w)) out.push_back(now - from);
    return out;
}

TEST(SeedSilence, PingsWhileSilentAreSpacedOutAndStartAfreshOnceTheyAnswer) {
    auto now = Clock::time_point{} + 1000h;
    TableWindow window{now};
    SeedSilence s;
    EXPECT_TRUE(silent_pings(s, window, now, 10s, false, now).empty()) << "answered, nothing to tell";
    EXPECT_FALSE(s.silent());
    const auto t0 = now;
    EXPECT_EQ(silent_pings(s, window, now, 1000s, true, t0),
              (std::vector<Clock::duration>{10s, 30s, 70s, 150s, 310s, 630s, 950s}));
    EXPECT_TRUE(s.silent());
    EXPECT_TRUE(silent_pings(s, window, now, 1s, false, t0).empty());
    EXPECT_FALSE(s.silent());
    const auto t1 = now;
    EXPECT_EQ(silent_pings(s, window, now, 40s, true, t1), (std::vector<Clock::duration>{10s, 30s}));
}

TEST(SeedSilence, ALookupThatFoundNothingPingsAtMostSoOftenAndNotWhileSilent) {
    const auto t0 = Clock::time_point{} + 1000h;
    TableWindow window{t0};
    SeedSilence s;
    EXPECT_TRUE(s.ping_due(t0, window));
    EXPECT_FALSE(s.ping_due(t0 + SeedSilence::seed_ping_every - 1ms, window));
    const auto t1 = t0 + SeedSilence::seed_ping_every;
    // Only the room a lookup someone waits on may take.
    window.spend(t1, TableBudget::at_once_packets);
    EXPECT_FALSE(s.ping_due(t1, window));
    const auto t2 = t1 + TableBudget::window + TableBudget::slot;
    window.spend(t2, TableBudget::at_once_packets - TableBudget::get_cost);
    EXPECT_TRUE(s.ping_due(t2, window)) << "a full window held off the ping, not its spacing";
    // Silent, only the spaced pings go; the first of them counts for the spacing too.
    auto now = t2 + SeedSilence::seed_ping_every + TableBudget::window;
    s.watch(true, now, window);
    EXPECT_FALSE(s.ping_due(now, window));
    now += SeedSilence::silent_ping_first;
    ASSERT_TRUE(s.watch(true, now, window));
    s.watch(false, now, window);
    EXPECT_FALSE(s.ping_due(now + SeedSilence::seed_ping_every - 1ms, window));
    EXPECT_TRUE(s.ping_due(now + SeedSilence::seed_ping_every, window));
}

}  // namespace
}  // namespace vyn::net::discovery
