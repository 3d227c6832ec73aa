// The table node's budget toward the bootstrap nodes, against a model of the
// bootstrap's own rule (libtorrent's: 50 packets from one address within a
// window of 10 s from its first, and that address is not answered for five
// minutes, each further packet starting them again). A node holding a dozen
// subnets or more, each putting a meet record at every step's start, and
// joining now and then, is never cut off, and each step's records are all
// out well within the step; a node putting thirty all at once is.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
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

// A node holding `subnets` subnets puts each one's record at once as it
// starts (a daemon's start) and again at a step's start; it is stopped and
// started again 3 s after a step's puts, the new process carrying on what the
// spent file says, or from nothing when `carried` is false.
bool restarted_within_the_window(int subnets, bool carried) {
    const auto t0 = Clock::time_point{} + 1000h;
    Bootstrap boot;
    std::optional<TableBudget> budget(std::in_place, t0);
    std::string file;
    int waiting = subnets;
    const auto restart = t0 + 3s;
    const std::int64_t wall_t0 = 1'800'000'000'000;
    for (auto now = t0; now < t0 + 40s; now += 100ms) {
        const auto wall = wall_t0 + std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count();
        if (now == restart) {
            budget.emplace(now);
            if (carried) {
                const auto read = spent_file_parse(file);
                EXPECT_TRUE(read) << file;
                if (read) budget->carry(now, std::chrono::milliseconds(wall - read->wall_ms), read->recent);
            }
            waiting = subnets;
        }
        if ((now - t0) % upkeep_every == 0s) boot.packet(now);
        bool spent = false;
        while (waiting > 0 && budget->try_spend(now, TableBudget::put_cost)) {
            --waiting;
            spent = true;
            for (int p = 0; p < packets_per_put; ++p) boot.packet(now);
        }
        if (spent) file = spent_file_text(wall, budget->recent(now));
        EXPECT_FALSE(now > restart + 25s && waiting > 0) << "records still held 25 s after the start";
    }
    return boot.banned_ever;
}

// A machine joining fifteen subnets one after another: each join asks for
// its meet records again and again until a member answers, and puts its own
// once it holds the subnet. Sent at once, the lookups pass the bootstrap's
// 50 within seconds; held to the window (with the one put's
// worth of room a lookup may take), nothing is cut off, and every lookup
// still goes within the window's length.
TEST(TableBudget, LookupsHeldToTheWindowKeepAJoinerInARowUnderTheBootstrapsRate) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held to the window" : "sent at once");
        const auto t0 = Clock::time_point{} + 1000h;
        TableBudget budget(t0);
        Bootstrap boot;
        int asked = 0, puts = 0;
        Clock::duration longest_wait{};
        std::optional<Clock::time_point> waiting_since;
        for (auto now = t0; now < t0 + 60s; now += 100ms) {
            if ((now - t0) % upkeep_every == 0s) boot.packet(now);
            // A lookup wanted at every turn of the loop, as the probes of
            // joins in a row ask.
            if (!waiting_since) waiting_since = now;
            if (waiting_since && (!held || budget.try_spend(now, TableBudget::get_cost,
                                                            TableBudget::at_once_packets))) {
                boot.packet(now);
                longest_wait = std::max(longest_wait, now - *waiting_since);
                waiting_since.reset();
                if (++asked % 4 == 0 && (!held || budget.try_spend(now, TableBudget::put_cost))) {
                    ++puts;
                    for (int p = 0; p < packets_per_put; ++p) boot.packet(now);
                }
            }
        }
        EXPECT_EQ(boot.banned_ever, !held);
        if (held) {
            EXPECT_LE(longest_wait, TableBudget::window + TableBudget::slot);
        }
    }
}

TEST(TableBudget, AProcessStartedAgainWithinTheWindowGoesOnCountingWhatTheOneBeforeSent) {
    for (int subnets : {6, 10, 14}) {
        EXPECT_FALSE(restarted_within_the_window(subnets, true)) << subnets << " subnets, carried";
        EXPECT_TRUE(restarted_within_the_window(subnets, false)) << subnets << " subnets, from nothing";
    }
    // What left the window before the stop, or since, is not carried.
    const auto t0 = Clock::time_point{} + 1000h;
    TableBudget before(t0);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(before.try_spend(t0, TableBudget::put_cost));
    const auto read = spent_file_parse(spent_file_text(5'000, before.recent(t0 + 4s)));
    ASSERT_TRUE(read);
    for (const auto& [age, room] : std::vector<std::pair<std::chrono::milliseconds, bool>>{
             {1s, false}, {5500ms, false}, {6750ms, true}, {30s, true}, {-1s, true}}) {
        TableBudget after(t0 + 4s + age);
        after.carry(t0 + 4s + age, age, read->recent);
        EXPECT_EQ(after.try_spend(t0 + 4s + age, TableBudget::put_cost), room) << age.count() << " ms later";
    }
}

TEST(TableBudget, TheSpentFileReadsOnlyAsItIsWritten) {
    const auto t0 = Clock::time_point{} + 1000h;
    TableBudget budget(t0);
    budget.spend(t0, 4);
    budget.spend(t0 + 500ms, 1.5);
    const auto text = spent_file_text(1'800'000'000'123, budget.recent(t0 + 750ms));
    const auto read = spent_file_parse(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->wall_ms, 1'800'000'000'123);
    EXPECT_EQ(read->recent[1], 2);  // a part of a packet counts whole
    EXPECT_EQ(read->recent[3], 4);
    EXPECT_LE(text.size(), proto::limits::lookup_spent_file_bytes);
    std::string too_many = text;
    too_many.insert(too_many.size() - 1, " 0");
    const auto first_cost = text.find(' ', 19) + 1;
    const std::string past_slot = text.substr(0, first_cost) +
                                  std::to_string(proto::limits::lookup_spent_slot_packets + 1) +
                                  text.substr(text.find(' ', first_cost));
    for (const std::string& bad : {std::string(), std::string("vyn-lookup-spent 1 5\n"), text.substr(0, text.size() - 1),
                                   "vyn-lookup-spent 2" + text.substr(18), too_many, past_slot,
                                   std::string("vyn-lookup-spent 1 -5") + text.substr(text.find(' ', 19)),
                                   text + std::string(proto::limits::lookup_spent_file_bytes, ' ')})
        EXPECT_FALSE(spent_file_parse(bad)) << bad;
    // Any bytes, and every cut and change of a good text, read as a file
    // within the bounds or as none.
    std::mt19937 rng(7);
    for (int i = 0; i < 20'000; ++i) {
        std::string t = text;
        if (i % 2) t.resize(rng() % (t.size() + 1));
        for (int k = 0; k < 1 + i % 4; ++k)
            if (!t.empty()) t[rng() % t.size()] = static_cast<char>(i % 3 ? "0123456789 -\n"[rng() % 13] : rng());
        if (const auto r = spent_file_parse(t)) {
            EXPECT_GE(r->wall_ms, 0);
            for (double c : r->recent) {
                EXPECT_GE(c, 0);
                EXPECT_LE(c, proto::limits::lookup_spent_slot_packets);
            }
        }
    }
}

}  // namespace
}  // namespace vyn::net::discovery
