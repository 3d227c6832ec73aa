// How much the table node may send the lookup table's bootstrap nodes. Those
// (libtorrent's, as a public table runs them) stop answering, for five
// minutes, an address that sends them 50 packets within 10 s, and every
// further packet meanwhile starts the five minutes again: a node holding a
// dozen subnets that put each one's meet record at a step's start was cut
// off that way, and its joins failed. So packets are counted as they are
// spent, at a steady rate with a small burst, well inside that bound: a
// lookup is sent at once (someone waits for it) and spends what it costs,
// while a record's put waits until the budget has room for it. Plain C++,
// tested alone.
#pragma once

#include <algorithm>
#include <chrono>

namespace vyn::net::discovery {

class TableBudget {
  public:
    using Clock = std::chrono::steady_clock;

    // The packets a bootstrap node sees of one put: the direct get for its
    // write token and the direct put. The table's own lookups ask the nodes
    // it knows, and a bootstrap node only while it knows hardly any (the
    // library keeps the nodes it was joined through out of its table).
    static constexpr double put_cost = 2;
    // Of one lookup, counted as if it asked the bootstrap node (a second ask
    // is spent as a lookup of its own).
    static constexpr double get_cost = 1;
    // 10 s at this rate and a full burst come to 41 packets, which leaves
    // the table's own upkeep room under the 50.
    static constexpr double per_second = 2.5;
    static constexpr double burst = 16;

    explicit TableBudget(Clock::time_point now) : at_(now) {}

    // Spends `cost` if the budget holds it now.
    bool try_spend(Clock::time_point now, double cost) {
        refill(now);
        if (left_ < cost) return false;
        left_ -= cost;
        return true;
    }
    // Spends `cost` whatever is left: the debt holds the puts back. It is
    // kept to one burst, so lookups alone never starve the records for long.
    void spend(Clock::time_point now, double cost) {
        refill(now);
        left_ = std::max(left_ - cost, -burst);
    }

  private:
    void refill(Clock::time_point now) {
        if (now <= at_) return;
        left_ = std::min(burst, left_ + std::chrono::duration<double>(now - at_).count() * per_second);
        at_ = now;
    }
    Clock::time_point at_;
    double left_ = burst;
};

}  // namespace vyn::net::discovery
