// When a record the table already holds is put again after its address
// changed. A change goes as soon as the budget allows, except one that only
// lost something: a relay that restarts takes our allocation away and hands
// out a new one half a second later, and putting the loss and then the return
// spent two puts of every record (a member's own and each subnet's meet
// record) where one does. Those extra puts, right after the creates of a few
// subnets, were more than the bootstrap node's window holds, so the records
// carrying the new relayed address waited seconds for room and a joiner's
// first probe found the old one. A record that only lost an address still
// leads to us for the little while its put waits (what it lost no longer
// answers, and a reader tries the rest); a record that gained one goes at once.
// Plain C++, tested alone.
#pragma once

#include <algorithm>
#include <chrono>

#include "vyn/net/discovery/addr_record.hpp"

namespace vyn::net::discovery {

// How long a record that only lost an address waits for it to come back.
inline constexpr std::chrono::milliseconds loss_hold{2000};

// The next put of a record due at `due`, after its address went from
// `before` to `after` at `now`. A record other endpoints share (a meet
// identity's) that only lost an address keeps its renewal: its put gathers
// what is stored, which already holds all it still has, so it would put
// nothing and only spend the window (a relay's outage spent a put's worth of
// every subnet's meet record, and the records with the allocation it then
// handed out waited behind them).
//
// A record `past` its time (a meet record of a step gone by, whose endpoint
// still answers until the running step ends, of a subnet not just created)
// keeps its renewal whatever changed: a joiner looks up the steps around its own and takes whichever
// answers, so the running step's record, which goes first, serves every
// joiner the one before would. A relay back at a step's start made both
// steps' records of every subnet due at once, twelve puts for six subnets,
// more than the window holds, and a join waited for the half it never used.
inline std::chrono::steady_clock::time_point changed_record_due(std::chrono::steady_clock::time_point due,
                                                                std::chrono::steady_clock::time_point now,
                                                                const proto::EndpointAddr& before,
                                                                const proto::EndpointAddr& after, bool shared,
                                                                bool past = false) {
    if (past) return due;
    const bool only_lost = addr_record_holds(before, after) && !addr_record_holds(after, before);
    if (only_lost && shared) return due;
    return std::min(due, only_lost ? now + loss_hold : now);
}

}  // namespace vyn::net::discovery
