#include "record_schedule.hpp"

#include <algorithm>
#include <utility>

#include "dht_table_api.h"
#include "record_due.hpp"

namespace vyn::net::discovery {

void RecordSchedule::publish(const proto::NodeSigningKey& key, const EndpointAddr& addr, bool shared, bool at_once,
                             std::int64_t current_until, Clock::time_point now, std::int64_t unix_now) {
    auto it = pubs_.find(proto::public_key_bytes(key.public_key()));
    if (it == pubs_.end()) {
        Pub p{key, std::make_shared<LatestRecord>(addr), now + record_settle, shared, at_once};
        p.current_until = current_until;
        pubs_.emplace(proto::public_key_bytes(key.public_key()), std::move(p));
        return;
    }
    const EndpointAddr before = [&] {
        std::lock_guard latest(it->second.latest->mu);
        return std::exchange(it->second.latest->addr, addr);
    }();
    // A record already waiting for its turn keeps its place; one not yet
    // put goes once its first wait is over, with this address.
    if (!it->second.put_once) return;
    // A subnet created in the step before still has that step's record
    // go at once (below): the running step's record of it waits its
    // turn, and a join on a code just read found the record the relay
    // had forgotten for eight seconds.
    const bool past = it->second.current_until != 0 && unix_now >= it->second.current_until &&
                      now >= it->second.at_once_until;
    const auto due = changed_record_due(it->second.due, now, before, addr, it->second.shared, past);
    // A subnet created moments ago has its code being read off: a change
    // to its record (the relay restarted, the address moved) goes at once
    // as its first put did. As a renewal it waited for the window that
    // the creates themselves had filled, and the join on the code found
    // the address that no longer answers for seconds.
    if (due < it->second.due && now < it->second.at_once_until) it->second.at_once = true;
    it->second.due = due;
}

void RecordSchedule::withdraw(const proto::NodePublicKey& id) {
    // The table cannot delete: the record ages out (addr_record_max_age).
    pubs_.erase(proto::public_key_bytes(id));
}

// The records due go out as far as the table's budget allows, the
// newest first (a record just changed is the one a peer is looking
// for); the rest keep their place for the next pass. A node with a dozen
// subnets puts a dozen meet records at each step's start, which all at
// once got it banned by the bootstrap node. A record asked to go at once
// (a subnet just created, whose code is being read off) goes ahead of the
// rest and of the lookups waiting, as far as the window allows.
std::vector<RecordSchedule::Put> RecordSchedule::due(Clock::time_point now, std::int64_t unix_now, bool seeds_store,
                                                     bool silent, std::size_t queued_gets, TableWindow& window) {
    std::vector<Put> due;
    const auto put = [&](const Pub& p, int where) {
        due.push_back(Put{p.key, p.latest, p.shared, proto::public_key_bytes(p.key.public_key()), p.put_number, where});
    };
    std::vector<Pub*> ready;
    for (auto& [k, p] : pubs_) {
        // Unanswered, a put goes again once they answer, but for a
        // subnet's just created: its code is being read off, and a
        // bootstrap node coming up late stores its retry.
        if (silent && !p.at_once && now >= p.at_once_until) continue;
        if (p.untaken_by <= now) {
            p.untaken_by = Clock::time_point::max();
            ++p.misses;
            // A meet record of a step gone by serves no joiner the
            // running step's does not.
            if (p.current_until == 0 || unix_now < p.current_until) {
                p.due = std::min(p.due, now);
                // A subnet just created has its code being read off.
                if (now < p.at_once_until) p.at_once = true;
            }
        }
        if (p.due <= now) ready.push_back(&p);
    }
    // Those asked to go at once first, then those never put: no one
    // can find those at all, where one put before still leads to us,
    // if only by some addresses. A relay back at a step's start had
    // the records of the step just gone, and the member's own, put
    // before the new step's, and a join on a code just read waited
    // the window out for its record.
    std::sort(ready.begin(), ready.end(), [](const Pub* a, const Pub* b) {
        if (a->at_once != b->at_once) return a->at_once;
        if (a->put_once != b->put_once) return !a->put_once;
        return a->due > b->due;
    });
    for (auto* p : ready) {
        // A record asked to go at once goes first, and within a bound
        // as well: fifteen subnets created in a row put past any.
        if (!p->at_once && queued_gets > 0) break;
        if (!window.try_spend(now, seeds_store ? TableBudget::seed_put_cost : TableBudget::put_cost,
                              p->at_once ? TableBudget::at_once_packets : TableBudget::renewal_packets))
            break;
        if (p->at_once && !p->put_once) p->at_once_until = now + at_once_kept;
        p->at_once = false;
        p->put_once = true;
        ++p->put_number;
        p->untaken_by = now + untaken_wait(p->misses);
        put(*p, seeds_store ? VYN_DHT_PUT_SEEDS : VYN_DHT_PUT_SEEDS | VYN_DHT_PUT_TABLE);
        p->due = now + republish_period;
        // A meet record lives a step or two, and every joiner asks the
        // bootstrap nodes for it first: the library's put of it, which
        // lands only once its lookup has heard from every node it asked
        // (up to 15 s later, in a window that may be a burst's), buys
        // nothing worth its packets.
        const bool follows = seeds_store && p->current_until == 0;
        p->table_due = follows ? std::min(p->table_due, now + table_put_after) : Clock::time_point::max();
    }
    // The library's halves that wait, the longest waiting first, in
    // the room a burst of changes would leave them.
    if (queued_gets == 0 && !silent) {
        std::vector<Pub*> follow;
        for (auto& [k, p] : pubs_)
            if (p.table_due <= now) follow.push_back(&p);
        std::sort(follow.begin(), follow.end(),
                  [](const Pub* a, const Pub* b) { return a->table_due < b->table_due; });
        for (auto* p : follow) {
            const bool overdue = now - p->table_due >= table_put_overdue;
            if (!window.try_spend(now, TableBudget::table_put_cost,
                                  overdue ? TableBudget::renewal_packets : TableBudget::table_put_room))
                break;
            p->table_due = Clock::time_point::max();
            put(*p, VYN_DHT_PUT_TABLE);
        }
    }
    return due;
}

void RecordSchedule::unwatched(const proto::Key32& pub, std::uint64_t put_number) {
    if (auto it = pubs_.find(pub); it != pubs_.end() && it->second.put_number == put_number)
        it->second.untaken_by = Clock::time_point::max();
}

void RecordSchedule::taken(const proto::Key32& pub, std::uint64_t put_number) {
    auto it = pubs_.find(pub);
    if (it == pubs_.end() || it->second.put_number != put_number) return;
    it->second.untaken_by = Clock::time_point::max();
    it->second.misses = 0;
}

RecordSchedule::Clock::duration RecordSchedule::untaken_wait(int misses) {
    const Clock::duration wait = put_taken_wait * (std::int64_t{1} << std::min(misses, 16));
    return std::min(wait, Clock::duration(republish_period));
}

}  // namespace vyn::net::discovery
