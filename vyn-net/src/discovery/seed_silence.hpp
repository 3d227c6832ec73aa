// Whether every bootstrap node of the table leaves us unanswered, and the
// pings that tell: spaced out while they are silent, to see when they answer
// again, and now and then after a lookup that found nothing, to tell a node
// that stopped answering us from a record that is not there. Plain C++,
// under the node's lock; DhtNode sends the pings it asks for.
#pragma once

#include <algorithm>
#include <chrono>

#include "table_window.hpp"

namespace vyn::net::discovery {

class SeedSilence {
  public:
    using Clock = std::chrono::steady_clock;

    // A lookup that found nothing has the bootstrap nodes asked whether they
    // answer us at all, at most this often: a node that stopped answering us
    // (it holds off an address that sent it too much, for five minutes, and each
    // packet meanwhile starts that again) is then told apart from a record that
    // is not there.
    static constexpr std::chrono::seconds seed_ping_every{30};
    // While every bootstrap node leaves us unanswered, nothing goes to them but
    // a join's lookups (someone waits) and a ping now and then to tell when they
    // answer again, the pings spaced out from the first to the last of these:
    // a bootstrap node holding an address off starts its five minutes again at
    // each packet, and the renewals, the puts gone again and the lookups of a
    // node banned had it send three times what it sent idle, all unanswered.
    static constexpr std::chrono::seconds silent_ping_first{10};
    static constexpr std::chrono::seconds silent_ping_last{320};

    // Each loop pass, with whether the library finds every bootstrap node
    // silent now; true when a ping is to go now (already spent).
    bool watch(bool silent, Clock::time_point now, TableWindow& window) {
        if (!silent) {
            silent_ = false;
            ping_gap_ = silent_ping_first;
            return false;
        }
        if (!silent_) {
            silent_ = true;
            ping_at_ = now + ping_gap_;
            return false;
        }
        if (now < ping_at_) return false;
        pinged_ = now;
        ping_gap_ = std::min<Clock::duration>(2 * ping_gap_, silent_ping_last);
        ping_at_ = now + ping_gap_;
        window.spend(now, TableBudget::get_cost);
        return true;
    }

    // Whether a lookup that found nothing has the bootstrap nodes asked now
    // whether they answer us (`seed_ping_every`); spent when so.
    bool ping_due(Clock::time_point now, TableWindow& window) {
        if (silent_ || now - pinged_ < seed_ping_every ||
            !window.try_spend(now, TableBudget::get_cost, TableBudget::at_once_packets))
            return false;
        pinged_ = now;
        return true;
    }

    // Every bootstrap node leaves us unanswered.
    bool silent() const { return silent_; }

  private:
    Clock::time_point pinged_{};  // the bootstrap nodes last asked whether they answer
    bool silent_ = false;
    Clock::time_point ping_at_{};  // while silent, the next ping
    Clock::duration ping_gap_ = silent_ping_first;
};

}  // namespace vyn::net::discovery
