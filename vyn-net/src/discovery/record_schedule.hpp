// The records the table node puts, and when: each record's newest address,
// when it is due, whether it goes at once, whether its latest put was taken;
// which records due go in a pass, in what order and to whom, within the
// window. Plain C++, under the node's lock: a pass says which puts DhtNode
// is to make, and the node makes them off the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "record_put.hpp"
#include "table_window.hpp"
#include "vyn/net/discovery/discovery.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::net::discovery {

class RecordSchedule {
  public:
    using Clock = std::chrono::steady_clock;

    // A record is put again this often, well within addr_record_max_age, so
    // readers always find a fresh one and the table's nodes (which drop items
    // after two hours) keep it.
    static constexpr std::chrono::minutes republish_period{10};
    // How long after a record's first put at once a change to it goes at once
    // too: a code read off a subnet just created is good for a step or two.
    static constexpr std::chrono::seconds at_once_kept{60};
    // A new record is first put this long after it was given, not at once: an
    // endpoint just bound learns its relayed address a moment later, and one
    // put then carries both. A record changed later goes as soon as it may.
    static constexpr std::chrono::milliseconds record_settle{250};
    // A record put to the bootstrap nodes alone has the library's own put
    // follow at least this much later, when the window has room to spare
    // (`TableBudget::table_put_room`), and once it has waited this long past
    // that, within the renewals' room.
    static constexpr std::chrono::seconds table_put_after{5};
    static constexpr std::chrono::seconds table_put_overdue{60};
    // A record's put that no bootstrap node took within this long is put again,
    // and the wait doubles with each miss up to the renewal's: a put lost on its
    // way (a bootstrap node not listening yet or restarting, a packet dropped)
    // otherwise waited for the record's renewal, ten minutes, and a subnet just
    // created had no member to be found until the next step's record went, half
    // a minute later, while its joiner looked it up again and again.
    static constexpr std::chrono::seconds put_taken_wait{1};

    // One put to make: `where` is the library's VYN_DHT_PUT_* flags, and
    // `put_number` what tells, when its taking is reported, that no later
    // put of the record has gone since.
    struct Put {
        proto::NodeSigningKey key;
        std::shared_ptr<LatestRecord> latest;
        bool shared = false;
        proto::Key32 pub{};
        std::uint64_t put_number = 0;
        int where = 0;
    };

    // `addr` is the record of `key` now. `at_once`: a record not put yet
    // goes ahead of the window's others; `current_until`: the unix second
    // its step ends (a meet record's), 0 for none.
    void publish(const proto::NodeSigningKey& key, const EndpointAddr& addr, bool shared, bool at_once,
                 std::int64_t current_until, Clock::time_point now, std::int64_t unix_now);
    void withdraw(const proto::NodePublicKey& id);

    // One pass: the puts to make now, in order, spent from `window`.
    // `seeds_store`: the bootstrap nodes store what they are sent;
    // `silent`: they leave us unanswered; `queued_gets`: lookups someone
    // waits on are waiting for the window.
    std::vector<Put> due(Clock::time_point now, std::int64_t unix_now, bool seeds_store, bool silent,
                         std::size_t queued_gets, TableWindow& window);

    // The put `put_number` of `pub` went to no bootstrap node that may keep
    // it: nothing will say it was taken, and its renewal stands.
    void unwatched(const proto::Key32& pub, std::uint64_t put_number);
    // A bootstrap node took the put `put_number` of `pub`.
    void taken(const proto::Key32& pub, std::uint64_t put_number);

    // How long a put waits to be taken after `misses` puts in a row were not.
    static Clock::duration untaken_wait(int misses);

  private:
    struct Pub {
        proto::NodeSigningKey key;
        std::shared_ptr<LatestRecord> latest;
        Clock::time_point due;
        bool shared = false;   // a key other endpoints hold too: its record gathers theirs
        bool at_once = false;  // its first put goes out without waiting for the budget
        bool put_once = false;
        Clock::time_point at_once_until{};  // a change until then goes at once too
        std::int64_t current_until = 0;     // unix second its step ends (a meet record's); 0: none
        // When the library's own put of it follows one to the bootstrap nodes alone; max: none waits.
        Clock::time_point table_due = Clock::time_point::max();
        std::uint64_t put_number = 0;  // of its latest put, which alone may say it was taken
        // When its latest put, not yet taken by a bootstrap node, goes again; max: none waits.
        Clock::time_point untaken_by = Clock::time_point::max();
        int misses = 0;  // its puts in a row that no bootstrap node took
    };

    std::map<proto::Key32, Pub> pubs_;
};

}  // namespace vyn::net::discovery
