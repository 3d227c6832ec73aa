// The table node's lookups in flight: for each key looked up, who waits on
// it, what it found so far, and when it asks the table (again); which keys
// are answered with nothing without asking, and which wait for the window.
// Plain C++, under the node's lock: each call says which keys DhtNode is to
// ask the table for and which waiters to answer, and the node does both off
// the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "dht_table_api.h"
#include "lookup_pace.hpp"
#include "seed_silence.hpp"
#include "table_window.hpp"
#include "vyn/net/discovery/discovery.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net::discovery {

class LookupTable {
  public:
    using Clock = std::chrono::steady_clock;

    // The longest a lookup waits for the table's last word; a dial then goes on
    // with what was found by then (a meet probe has 7 s in all).
    static constexpr std::chrono::seconds lookup_bound{4};
    // Once a lookup holds a record that reads, it waits this much longer for a
    // newer one from the other nodes, then answers with the newest it has: the
    // table's last word often comes only when its silent nodes (those behind a
    // NAT) have timed out, which took every lookup, and so every meet probe of a
    // joiner, to the whole bound.
    static constexpr std::chrono::milliseconds lookup_gather{500};
    // A lookup that has found no record this long after its start asks the
    // table once more: a record put just after the first ask (a member's meet
    // record right after `subnet create`) is then found within the lookup rather
    // than by the next one, seconds later. Once of its own accord, and again
    // only for someone new waiting on it (`lookup_ask_spacing`): a table
    // node stops answering an address that sends it more than a few packets a
    // second.
    static constexpr std::chrono::milliseconds lookup_reask{1000};
    // Someone new waiting on a lookup that has found nothing has the table asked
    // again once the last ask is this old: a meet probe looks again every
    // second, and a timer a hair early found its second not yet full.
    static constexpr std::chrono::milliseconds lookup_ask_spacing{lookup_reask / 2};
    // A lookup of a record found this recently is a refresh (a peer's pump
    // dialling it again each pass): it keeps to `TableBudget::window_packets`,
    // and the rest of the at-once room is left to lookups of records not found
    // yet. A joiner's own pump, looking its members up again and again, filled
    // the window to the brim, and the second ask of its meet record waited.
    static constexpr std::chrono::seconds refresh_recent{10};

    // Someone waits on it now (a join's) or once (the steps beside a
    // join's own), a record found lately (`refresh_recent`), or any
    // other, which goes at an idle pace (lookup_pace.hpp).
    enum class Kind { Now, Once, Refresh, Idle };

    // Waiters to answer, and with what.
    struct Answer {
        std::vector<Resolved> waiting;
        std::vector<EndpointAddr> found;
    };
    // What DhtNode does off the lock, in this order: ping the bootstrap
    // nodes, ask the table for these keys, answer these waiters.
    struct Steps {
        bool ping = false;
        std::vector<proto::Key32> ask;
        std::vector<Answer> answers;
    };

    // A lookup of `key` no one waits on, begun by no one else, of a record
    // not found lately, whose last lookup found nothing within its wait:
    // answered with nothing at once, no packet spent.
    bool held(const proto::Key32& key, Clock::time_point now, bool silent);

    // The lookup of `key` is wanted now: someone waits on it.
    void want(const proto::Key32& key, Clock::time_point now, bool again) { pace_.want(key, now, again); }

    // `done` waits on the lookup of `id`, begun now or joined; true when the
    // table is to be asked for it now (already spent).
    bool resolve(const proto::NodePublicKey& id, Resolved done, Clock::time_point now, TableWindow& window);

    // One of the table's answers to a lookup.
    Steps on_item(const vyn_dht_item& item, Clock::time_point now, std::int64_t unix_now, TableWindow& window,
                  SeedSilence& silence);

    // Each loop pass: the lookups waiting for the window ask as it has room,
    // those that found nothing ask again, those past their bound answer.
    Steps expire(Clock::time_point now, TableWindow& window, SeedSilence& silence);

    // Lookups someone waits on, waiting for the window: the renewals hold
    // back while there are any.
    std::size_t queued() const { return queued_gets_; }

  private:
    struct Get {
        proto::NodePublicKey id;
        Clock::time_point deadline{};
        Clock::time_point reask{};  // the second ask, while nothing is found
        Clock::time_point asked{};  // the latest ask
        std::vector<Resolved> waiting;
        std::optional<EndpointAddr> best;
        std::int64_t best_seq = -1;
        bool queued = false;  // not asked yet: waiting for the budget
        Kind kind = Kind::Idle;
    };

    static double get_limit(const Get& g);
    static Clock::time_point reask_after(const Get& g, Clock::time_point now);
    void lookup_ended(const proto::Key32& key, bool found, Clock::time_point now);
    bool recently_found(const proto::Key32& key, Clock::time_point now);

    std::map<proto::Key32, Get> gets_;
    std::map<proto::Key32, Clock::time_point> found_at_;  // when each key's record was last found
    std::size_t queued_gets_ = 0;
    LookupPace pace_;
};

}  // namespace vyn::net::discovery
