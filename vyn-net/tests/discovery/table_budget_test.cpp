// The table node's budget toward the bootstrap nodes, against a model of the
// bootstrap's own rule (libtorrent's: 50 packets from one address within a
// window of 10 s from its first, and that address is not answered for five
// minutes, each further packet starting them again). A node holding a dozen
// subnets or more, each putting a meet record at every step's start, and
// joining now and then, is never cut off, and each step's records are all
// out well within the step; a node putting thirty all at once is.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "discovery/table_budget.hpp"

namespace vyn::net::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bootstrap's rule for one sending address.
struct Bootstrap {
    int count = 0;
    Clock::time_point limit{};
    bool banned_ever = false;
    void packet(Clock::time_point now) {
        if (count == 0 && limit == Clock::time_point{}) {
            count = 1;
            limit = now + 10s;
            return;
        }
        ++count;
        if (count >= 50) {
            if (now < limit) {
                banned_ever = true;
                limit = now + 300s;
                return;
            }
            count = 0;
            limit = now + 10s;
        }
    }
};

// What a road's bootstrap node counted of one record's put: our direct get
// and put and the library's own, within a millisecond.
constexpr int packets_per_put = 4;

// The library's own upkeep, counted at a bootstrap node: a refresh and
// answers to its pings, a few per window.
constexpr auto upkeep_every = 3s;

struct Run {
    bool banned = false;
    Clock::duration slowest_step{};  // from a step's start to its last record's put
};

// Four steps of `subnets` records due at each step's start (and the lookups
// of a join every 10 s: three window gets and their second asks), with the
// puts paced by the budget the way the table node's loop (every 100 ms)
// paces them, or all at once.
Run four_steps(int subnets, bool paced) {
    const auto t0 = Clock::time_point{} + 1000h;
    TableBudget budget(t0);
    Bootstrap boot;
    Run run;
    int waiting = 0;
    Clock::time_point step_start = t0;
    for (auto now = t0; now < t0 + 120s; now += 100ms) {
        if ((now - t0) % 30s == 0s) {
            waiting += subnets;
            step_start = now;
        }
        if ((now - t0) % upkeep_every == 0s) boot.packet(now);
        if ((now - t0) % 10s == 0s)
            for (int i = 0; i < 6; ++i) {
                budget.spend(now, TableBudget::get_cost);
                boot.packet(now);
            }
        while (waiting > 0 && (!paced || budget.try_spend(now, TableBudget::put_cost))) {
            --waiting;
            for (int p = 0; p < packets_per_put; ++p) boot.packet(now);
            if (waiting == 0) run.slowest_step = std::max(run.slowest_step, now - step_start);
        }
    }
    run.banned = boot.banned_ever;
    return run;
}

TEST(TableBudget, ADozenSubnetsAndJoinsStayUnderTheBootstrapsRate) {
    for (int subnets : {1, 8, 12, 16, 30, 40}) {
        const auto run = four_steps(subnets, true);
        EXPECT_FALSE(run.banned) << subnets << " subnets";
        // The step before's records answer meanwhile; these must be out
        // well before the step ends.
        if (subnets <= 16) {
            EXPECT_LE(run.slowest_step, 25s) << subnets << " subnets: "
                << std::chrono::duration_cast<std::chrono::milliseconds>(run.slowest_step).count() << " ms";
        }
    }
    EXPECT_TRUE(four_steps(30, false).banned);
}

TEST(TableBudget, AWindowHoldsItsPacketsAndLookupsAreNeverHeld) {
    const auto t0 = Clock::time_point{} + 1000h;
    TableBudget budget(t0);
    // A whole window's worth goes at once, and no more until it has left.
    const auto t1 = t0;
    const int per_window = static_cast<int>(TableBudget::window_packets / TableBudget::put_cost);
    for (int i = 0; i < per_window; ++i)
        EXPECT_TRUE(budget.try_spend(t1, TableBudget::put_cost)) << i;
    EXPECT_FALSE(budget.try_spend(t1, TableBudget::put_cost));
    EXPECT_FALSE(budget.try_spend(t1 + 9750ms, TableBudget::put_cost));
    EXPECT_TRUE(budget.try_spend(t1 + 10500ms, TableBudget::put_cost));
    // Lookups by the hundred go whatever the window holds; a put waits
    // until they have left it, no longer.
    const auto t2 = t1 + 30s;
    for (int i = 0; i < 500; ++i) budget.spend(t2, TableBudget::get_cost);
    EXPECT_FALSE(budget.try_spend(t2 + 10s, TableBudget::put_cost));
    EXPECT_TRUE(budget.try_spend(t2 + 10500ms, TableBudget::put_cost));
}

}  // namespace
}  // namespace vyn::net::discovery
