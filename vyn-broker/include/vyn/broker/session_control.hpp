#pragma once
// The broker's handlers that let clients at a hosted session: "subscribe" and
// "unsubscribe" (watching or driving it), "input" and "resize" (driving it) and
// "user-input-report" (the harness telling the broker what a person typed).
// Each runs on the requesting connection's thread.

#include <expected>
#include <string>

#include "vyn/broker/broker_server.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/resize_wait.hpp"

namespace vyn::broker {

std::expected<void, std::string> broker_subscribe(BrokerState& broker, const BrokerRequest& request);
std::expected<void, std::string> broker_unsubscribe(BrokerState& broker, const BrokerRequest& request);
std::expected<void, std::string> broker_input(BrokerState& broker, const BrokerRequest& request);
std::expected<void, std::string> broker_resize(BrokerState& broker, const BrokerRequest& request,
                                               const WaitClock& clock = system_wait_clock());
// Always answers "user-input-reported"; a decline travels in its `declined`.
void broker_user_input_report(BrokerState& broker, const BrokerRequest& request);

}  // namespace vyn::broker
