#pragma once
// The receiving daemon's word to the sender of a cross-node message that no
// brain has taken off its stream yet. The network host keeps such a stream
// while the brain is down (after a crash the supervisor waits out a back-off
// of up to a minute) and the next brain's dispatcher hands it on. The sender
// waits 30 s for its reply, restarted by each chunk of data on the stream:
// without a word it would give up and report the message unconfirmed, though
// the node delivers it later, after whatever the sender sends next. So this
// keeper writes the hold beat (an empty line) on every message stream that
// has waited a beat for its answer, for at most the hold bound; the sender
// then hears the outcome once a brain hands the message on.
//
// One thread of the daemon runs it; it wakes at the host's inbound stream
// news and, while it holds a message, at the next beat, and ends once `stop`
// is seen set.
#include <atomic>
#include <chrono>

#include "vyn/broker/broker_hosts.hpp"

namespace vyn::broker {

struct HeldMessageTimes {
    // Shorter than the sender's 30 s reply wait, which each beat restarts.
    std::chrono::milliseconds beat{10'000};
    // From the stream's arrival: longer than the supervisor's longest back-off
    // (60 s) and a brain's start, twice over. Past it the sender is let give up
    // as it would on a silent node.
    std::chrono::milliseconds bound{150'000};
    // The wait for news while nothing is held.
    std::chrono::milliseconds idle{std::chrono::hours(1)};
};

void held_messages_keep(NetHost& host, const std::atomic<bool>& stop, const HeldMessageTimes& times);

}  // namespace vyn::broker
