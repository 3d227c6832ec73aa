// How much the table node may send the lookup table's bootstrap nodes. Those
// (libtorrent's, as a public table runs them) stop answering, for five
// minutes, an address that sends them 50 packets within 10 s, and every
// further packet meanwhile starts the five minutes again: a node holding a
// dozen subnets that put each one's meet record at a step's start was cut
// off that way, and its joins failed. So the packets are counted as they are
// spent, and no window of 10 s holds more than `window_packets` of them,
// which leaves the library's own upkeep room under the 50: a lookup is sent
// at once (someone waits for it) and spends what it costs, while a record's
// put waits until the window has room for it. A window rather than a steady
// rate: the records a step or an address change makes due all go at once as
// far as the window allows, instead of one every few seconds. Plain C++,
// tested alone.
//
// A node that starts again within the bootstrap node's window starts with an
// empty one, though the bootstrap node still counts what the process before
// it sent: two full windows back to back can still be cut off. Starting with
// less room would hold back the records a fresh start puts at once (its
// subnets' meet records, again once its relayed address comes), which a
// joiner is looking for.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <numeric>

namespace vyn::net::discovery {

class TableBudget {
  public:
    using Clock = std::chrono::steady_clock;

    // The packets a bootstrap node sees of one put: the direct get for its
    // write token and the direct put, and the library's own get and put of
    // the same item. The library starts a lookup from its bootstrap nodes
    // whenever its table holds fewer than three nodes near the key, as a
    // table of a few nodes behind NATs always does, and the bootstrap node
    // answers with a token, so it gets that put too (counted at a road's
    // bootstrap node: four packets per record, all within a millisecond).
    static constexpr double put_cost = 4;
    // Of one lookup, counted as if it asked the bootstrap node (a second ask
    // is spent as a lookup of its own).
    static constexpr double get_cost = 1;
    // At most this many in any 10 s: with a node's upkeep (its refreshes,
    // its answers to the bootstrap node's pings, a few more at a road's
    // bootstrap node) still under the 50.
    static constexpr double window_packets = 40;
    static constexpr std::chrono::seconds window{10};

    explicit TableBudget(Clock::time_point now) : head_(slot_of(now)) {}

    // Spends `cost` if the window holds it now.
    bool try_spend(Clock::time_point now, double cost) {
        advance(now);
        if (spent() + cost > window_packets) return false;
        ring_[index(head_)] += cost;
        return true;
    }
    // Spends `cost` whatever the window holds: the puts wait until what it
    // spent has left the window.
    void spend(Clock::time_point now, double cost) {
        advance(now);
        ring_[index(head_)] += cost;
    }

  private:
    // The window in slots of a quarter second, the newest one counted whole:
    // what was spent is held up to a slot longer than the window, never less.
    static constexpr std::chrono::milliseconds slot{250};
    static constexpr std::int64_t slots = window / slot + 1;

    static std::int64_t slot_of(Clock::time_point now) { return now.time_since_epoch() / slot; }
    static std::size_t index(std::int64_t s) { return static_cast<std::size_t>(((s % slots) + slots) % slots); }
    void advance(Clock::time_point now) {
        const auto to = slot_of(now);
        if (to <= head_) return;
        if (to - head_ >= slots) {
            ring_.fill(0);
        } else {
            for (auto s = head_ + 1; s <= to; ++s) ring_[index(s)] = 0;
        }
        head_ = to;
    }
    double spent() const { return std::accumulate(ring_.begin(), ring_.end(), 0.0); }

    std::array<double, slots> ring_{};
    std::int64_t head_;
};

}  // namespace vyn::net::discovery
