// Which lookups wait: a key that found nothing is held, longer with each miss
// in a row and never past the cap; a key is wanted (to ask again, or once)
// only for a while; a found record forgets the misses; the keys kept are
// bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "discovery/lookup_pace.hpp"

namespace vyn::net::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = LookupPace::Clock;

LookupPace::Key pace_key(std::uint8_t n) {
    LookupPace::Key k{};
    k[0] = n;
    return k;
}

TEST(LookupPace, MissesHoldTheKeyLongerEachTimeUpToTheCap) {
    struct Case {
        int misses;
        Clock::duration wait;
    };
    for (const auto& c : std::vector<Case>{{0, 0s}, {1, 30s}, {2, 60s}, {3, 120s}, {5, 480s}, {6, 600s}, {40, 600s}})
        EXPECT_EQ(LookupPace::wait_after(c.misses), c.wait) << c.misses << " misses";

    LookupPace pace;
    const auto t0 = Clock::time_point{} + 1000s;
    EXPECT_FALSE(pace.held(pace_key(1), t0)) << "a key never looked up is asked";
    pace.missed(pace_key(1), t0);
    EXPECT_TRUE(pace.held(pace_key(1), t0 + 29s));
    EXPECT_FALSE(pace.held(pace_key(1), t0 + 30s));
    pace.missed(pace_key(1), t0 + 30s);
    EXPECT_TRUE(pace.held(pace_key(1), t0 + 89s));
    EXPECT_FALSE(pace.held(pace_key(1), t0 + 90s));
    EXPECT_FALSE(pace.held(pace_key(2), t0 + 1s)) << "one key's misses hold no other";
    // The misses outlive the wait, so the next miss waits longer, but not for ever.
    pace.sweep(t0 + 200s);
    EXPECT_EQ(pace.misses(pace_key(1)), 2);
    pace.sweep(t0 + 90s + 2 * LookupPace::miss_wait_cap);
    EXPECT_EQ(pace.misses(pace_key(1)), 0);
    // A found record forgets them.
    pace.missed(pace_key(3), t0);
    pace.found(pace_key(3));
    EXPECT_FALSE(pace.held(pace_key(3), t0 + 1s));
    EXPECT_EQ(pace.misses(pace_key(3)), 0);
}

TEST(LookupPace, AKeyIsWantedForAWhileAndTheKeptKeysAreBounded) {
    LookupPace pace;
    const auto t0 = Clock::time_point{} + 1000s;
    pace.want(pace_key(1), t0);
    EXPECT_TRUE(pace.wanted(pace_key(1), t0 + LookupPace::wanted_for - 1s));
    EXPECT_FALSE(pace.wanted(pace_key(1), t0 + LookupPace::wanted_for));
    EXPECT_FALSE(pace.wanted(pace_key(2), t0));
    // Wanted once: told apart, and a key wanted to ask again stays so while it is wanted.
    pace.want(pace_key(3), t0, false);
    EXPECT_TRUE(pace.wanted_once(pace_key(3), t0));
    EXPECT_FALSE(pace.wanted(pace_key(3), t0));
    pace.want(pace_key(1), t0 + 1s, false);
    EXPECT_TRUE(pace.wanted(pace_key(1), t0 + 1s));
    EXPECT_FALSE(pace.wanted_once(pace_key(1), t0 + 1s));
    pace.want(pace_key(1), t0 + 2 * LookupPace::wanted_for, false);
    EXPECT_TRUE(pace.wanted_once(pace_key(1), t0 + 2 * LookupPace::wanted_for)) << "once its wanting ran out";
    for (std::size_t i = 0; i < LookupPace::keys_cap + 10; ++i) {
        LookupPace::Key k{};
        k[0] = static_cast<std::uint8_t>(i);
        k[1] = static_cast<std::uint8_t>(i >> 8);
        k[2] = 1;
        pace.missed(k, t0 + std::chrono::milliseconds(i));
    }
    // The oldest went first; the newest is still held.
    LookupPace::Key newest{};
    newest[0] = static_cast<std::uint8_t>(LookupPace::keys_cap + 9);
    newest[1] = static_cast<std::uint8_t>((LookupPace::keys_cap + 9) >> 8);
    newest[2] = 1;
    EXPECT_TRUE(pace.held(newest, t0 + 1s));
    LookupPace::Key oldest{};
    oldest[2] = 1;
    EXPECT_FALSE(pace.held(oldest, t0 + 1s));
}

}  // namespace
}  // namespace vyn::net::discovery
