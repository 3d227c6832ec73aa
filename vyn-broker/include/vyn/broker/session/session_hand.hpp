#pragma once
// A local controller's terminal handed to the broker ("hand-terminal"): the
// terminals' loop reads its keys into the session and writes the session's
// output there itself, so the controller's process is woken for neither.
// Every hand-over ends with one "handed-back" to the controller, carrying
// what the terminal had not shown and the keys it must judge itself, queued
// ahead of the output that follows, so the controller goes on with no gap
// and no double.

#include <expected>
#include <string>

#include "vyn/broker/broker_server.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/session/session_state.hpp"

namespace vyn::broker {

// Under the session's lock: ends the controller's hand-over, if it has one,
// and queues its "handed-back" for it. Never waits on the terminals' loop.
void controller_hand_back(SessionState& state);

// Refused (a "handed-back" that says so, the descriptor closed) unless the
// connection holds the session's seat as a binary controller of this node,
// has every output chunk it was sent written (`next_seq`), and no resize is
// in flight.
std::expected<void, std::string> broker_hand_terminal(BrokerState& broker, const BrokerRequest& request);
// Ends the hand-over named; one already over is left as it is (its
// "handed-back" went, or is queued).
std::expected<void, std::string> broker_take_back(BrokerState& broker, const BrokerRequest& request);

}  // namespace vyn::broker
