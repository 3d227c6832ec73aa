// How much the table node may send the lookup table's bootstrap nodes. Those
// (libtorrent's, as a public table runs them) stop answering, for five
// minutes, an address that sends them 50 packets within 10 s, and every
// further packet meanwhile starts the five minutes again: a node holding a
// dozen subnets that put each one's meet record at a step's start was cut
// off that way, and its joins failed. So the packets are counted as they are
// spent, and no window of 10 s holds more than `window_packets` of them,
// which leaves the library's own upkeep room under the 50: a lookup, and a
// record's put, waits until the window has room for it (lookups first:
// someone waits for them). A window rather than a steady
// rate: the records a step or an address change makes due all go at once as
// far as the window allows, instead of one every few seconds. Plain C++,
// tested alone.
//
// A node that starts again within the bootstrap node's window would start
// with an empty one, though the bootstrap node still counts what the process
// before it sent: two full windows back to back were cut off (a daemon
// stopped and started again puts its subnets' meet records afresh). So a
// node leaves what its window holds in a file as it spends (`recent`,
// `spent_file_text`), and the next process carries it on (`carry`): a start
// right after a busy stop holds its records back a few seconds, where a ban
// would cut it off for five minutes.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/proto/limits.hpp"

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
    // Its two halves: our direct get and put, and the library's. Once the
    // bootstrap nodes are known to store what they are sent, a record's put
    // goes to them alone, and the library's follows when the window has room
    // to spare, for a node's own record only (see RecordSchedule::due): the
    // bootstrap nodes are the ones every lookup asks first, so a changed
    // record is found there at half the cost.
    static constexpr double seed_put_cost = 2;
    static constexpr double table_put_cost = put_cost - seed_put_cost;
    // The library's half waits while the window holds more than this, so a
    // burst of changes that follows (a relay restarted just after a step's
    // new records went) still finds room.
    static constexpr double table_put_room = 20;
    // Of one lookup, counted as if it asked the bootstrap node (a second ask
    // is spent as a lookup of its own).
    static constexpr double get_cost = 1;
    // At most this many in any 10 s: with a node's upkeep (its refreshes,
    // its answers to the bootstrap node's pings, a few more at a road's
    // bootstrap node) still under the 50.
    static constexpr double window_packets = 40;
    // A lookup (someone waits for it) and a record asked to go at once (a
    // subnet just created, whose code is being read off) may take one put's
    // worth of the upkeep's room: they then go ahead of a window the renewals
    // have filled, and a row of them still waits its turn.
    static constexpr double at_once_packets = window_packets + put_cost;
    // The renewals (records that are only due again, no one waiting on them)
    // stop two puts short of the window: at a step's start a node holding a
    // dozen subnets renews them all, and a window they filled to the brim
    // left a subnet created just then, and the lookups beside it, a put's
    // room between them, so its first record waited seconds for the
    // renewals to leave and the join on its code waited with it.
    static constexpr double renewal_packets = window_packets - 2 * put_cost;
    static constexpr std::chrono::seconds window{10};

    // The window in slots of a quarter second, the newest one counted whole:
    // what was spent is held up to a slot longer than the window, never less.
    static constexpr std::chrono::milliseconds slot{250};
    static constexpr std::int64_t slots = window / slot + 1;
    // What each slot of the window holds, the newest first.
    using Recent = std::array<double, slots>;

    explicit TableBudget(Clock::time_point now) : head_(slot_of(now)) {}

    // Spends `cost` if the window holds it now (up to `limit` packets).
    bool try_spend(Clock::time_point now, double cost, double limit = window_packets) {
        advance(now);
        if (spent() + cost > limit) return false;
        ring_[index(head_)] += cost;
        return true;
    }
    // Spends `cost` whatever the window holds: the puts wait until what it
    // spent has left the window.
    void spend(Clock::time_point now, double cost) {
        advance(now);
        ring_[index(head_)] += cost;
    }

    // What the window holds now, for the process that comes after this one.
    Recent recent(Clock::time_point now) {
        advance(now);
        Recent out{};
        for (std::int64_t i = 0; i < slots; ++i)
            out[static_cast<std::size_t>(i)] = ring_[index(head_ - i)];
        return out;
    }
    // Counts what a process before this one spent, as its `recent` held it
    // `age` ago; what has left the window since is dropped.
    void carry(Clock::time_point now, Clock::duration age, const Recent& before) {
        advance(now);
        if (age < Clock::duration::zero()) return;  // a clock set back: nothing to place it by
        const auto newest = slot_of(now - age);
        for (std::int64_t i = 0; i < slots; ++i) {
            const auto s = newest - i;
            if (s <= head_ - slots) break;
            if (s <= head_) ring_[index(s)] += before[static_cast<std::size_t>(i)];
        }
    }

  private:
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

// The spent file: one line, "vyn-lookup-spent 1 <unix ms> <cost> ...", the
// costs whole packets, the newest slot first, as many as the window has.
inline std::string spent_file_text(std::int64_t wall_ms, const TableBudget::Recent& recent) {
    std::string out = "vyn-lookup-spent 1 " + std::to_string(wall_ms);
    for (const double cost : recent) {
        const auto whole = static_cast<std::int64_t>(cost);
        out += ' ';
        out += std::to_string(whole + (static_cast<double>(whole) < cost ? 1 : 0));
    }
    out += '\n';
    return out;
}

struct SpentFile {
    std::int64_t wall_ms = 0;
    TableBudget::Recent recent{};
};

// The file as `spent_file_text` writes it, or nothing: it stands in the home,
// where anything may have been put, so a text past its bound, a cost past a
// slot's bound or one field too many or too few reads as no file at all.
inline std::optional<SpentFile> spent_file_parse(std::string_view text) {
    if (text.size() > proto::limits::lookup_spent_file_bytes) return std::nullopt;
    constexpr std::string_view head = "vyn-lookup-spent 1 ";
    if (!text.starts_with(head) || !text.ends_with('\n')) return std::nullopt;
    text.remove_prefix(head.size());
    text.remove_suffix(1);
    const auto number = [&](std::int64_t& out) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (ec != std::errc{} || end == text.data() || out < 0) return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return true;
    };
    SpentFile file;
    if (!number(file.wall_ms)) return std::nullopt;
    for (auto& cost : file.recent) {
        std::int64_t whole = 0;
        if (!text.starts_with(' ')) return std::nullopt;
        text.remove_prefix(1);
        if (!number(whole) || whole > proto::limits::lookup_spent_slot_packets) return std::nullopt;
        cost = static_cast<double>(whole);
    }
    if (!text.empty()) return std::nullopt;
    return file;
}

}  // namespace vyn::net::discovery
