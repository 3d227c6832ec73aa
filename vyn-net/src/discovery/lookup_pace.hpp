// Which lookups go to the lookup table's bootstrap nodes now, and which wait.
// The bootstrap nodes count packets by address, not by machine: a household's
// machines behind one NAT share one count, and each of them keeping under
// the whole of it (TableBudget) still had the address cut off when a few of
// them joined a subnet whose roster holds nodes that never come online (each
// dialled all of them at once, and again at every back-off, each dial a
// lookup). So a lookup is one of three kinds:
//   - wanted now: someone waits on it (a joiner's look for a subnet's meet
//     record); it takes the room TableBudget gives it, asks again while it
//     finds nothing, and is never held back; or wanted once (the steps
//     either side of a joiner's own): it goes at once too, but asks once,
//     and one that found nothing is held as below;
//   - a refresh of a record found lately (a peer's pump dialling it again);
//   - any other (a pump's dial of a roster entry, a punch, a send's dial of a
//     node not found lately): it goes only while the window is nearly empty
//     (`idle_packets`), so a machine that is not joining sends little, and one
//     that found nothing is not asked again until its wait is over, the wait
//     doubling with each miss: a node that never comes online is looked up a
//     few times an hour, not at every pump pass.
// Plain C++, tested alone.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace vyn::net::discovery {

class LookupPace {
  public:
    using Clock = std::chrono::steady_clock;
    using Key = std::array<std::uint8_t, 32>;

    // A key whose lookup found nothing is asked again this long after, the
    // wait doubling with each miss in a row up to `miss_wait_cap`.
    static constexpr std::chrono::seconds miss_wait_first{30};
    static constexpr std::chrono::seconds miss_wait_cap{600};
    // What the window may hold for a lookup no one waits on to go: four
    // machines behind one address, each sending this much while idle, stay
    // well under the bootstrap nodes' 50.
    static constexpr double idle_packets = 4;
    // How long a key stays wanted now after it was asked for: a join's look
    // for a meet record lasts its code's steps.
    static constexpr std::chrono::seconds wanted_for{120};
    // Keys kept at most, each kind; past it the one whose state ends first
    // goes (the keys come from rosters and joins: a few hundred at most).
    static constexpr std::size_t keys_cap = 4096;

    // The lookup of `key` is wanted now (someone waits on it) until
    // `wanted_for` from `now`; `again`: it asks again while it finds nothing.
    void want(const Key& key, Clock::time_point now, bool again = true) {
        auto& w = wanted_[key];
        // One wanted again while it still is stays so.
        w.again = again || (now < w.until && w.again);
        w.until = now + wanted_for;
        bound(wanted_, now);
    }
    // Wanted now, asking again while it finds nothing.
    bool wanted(const Key& key, Clock::time_point now) const {
        const auto it = wanted_.find(key);
        return it != wanted_.end() && now < it->second.until && it->second.again;
    }
    // Wanted now, asked once.
    bool wanted_once(const Key& key, Clock::time_point now) const {
        const auto it = wanted_.find(key);
        return it != wanted_.end() && now < it->second.until && !it->second.again;
    }

    // A lookup of `key` found nothing at `now`: it is held until its wait is over.
    void missed(const Key& key, Clock::time_point now) {
        auto& m = misses_[key];
        m.misses = std::min(m.misses + 1, 30);
        m.until = now + wait_after(m.misses);
        bound(misses_, now);
    }
    // A lookup of `key` found a record: its misses are forgotten.
    void found(const Key& key) { misses_.erase(key); }

    // Whether a lookup of `key` no one waits on is held at `now` (it found
    // nothing lately), and is answered with nothing without asking.
    bool held(const Key& key, Clock::time_point now) const {
        const auto it = misses_.find(key);
        return it != misses_.end() && now < it->second.until;
    }
    int misses(const Key& key) const {
        const auto it = misses_.find(key);
        return it == misses_.end() ? 0 : it->second.misses;
    }

    // The wait after `misses` misses in a row.
    static Clock::duration wait_after(int misses) {
        if (misses <= 0) return Clock::duration::zero();
        const auto doubled = miss_wait_first * (std::int64_t{1} << std::min(misses - 1, 16));
        return std::min<Clock::duration>(doubled, miss_wait_cap);
    }

    // Drops what has run out: a held key's state is kept for a while after
    // its wait (so that its next miss waits longer), a wanted one's not.
    void sweep(Clock::time_point now) {
        std::erase_if(wanted_, [&](const auto& kv) { return now >= kv.second.until; });
        std::erase_if(misses_, [&](const auto& kv) { return now >= kv.second.until + 2 * miss_wait_cap; });
    }

  private:
    struct Miss {
        int misses = 0;
        Clock::time_point until{};
    };
    struct Wanted {
        Clock::time_point until{};
        bool again = true;
    };
    static Clock::time_point end_of(const Wanted& w) { return w.until; }
    static Clock::time_point end_of(const Miss& m) { return m.until; }
    template <class Map>
    static void bound(Map& map, Clock::time_point) {
        if (map.size() <= keys_cap) return;
        const auto first = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
            return end_of(a.second) < end_of(b.second);
        });
        map.erase(first);
    }

    std::map<Key, Wanted> wanted_;
    std::map<Key, Miss> misses_;
};

}  // namespace vyn::net::discovery
