#pragma once
// "endpoint-input": a message for a hosted endpoint is handed to its session's
// translation lane for typing, or left to the spool. The answer goes out before
// anything is typed; a faulted lane is rebuilt here, within a budget.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vyn/broker/broker_state.hpp"

namespace vyn::broker {

class TranslationLane;

// Answers "endpoint-injected", or fails with the payload or base64 error.
std::expected<void, std::string> broker_endpoint_input(BrokerState& broker, const BrokerRequest& request);

// Rebuilds the faulted lane of the endpoint's session while its respawn count
// is below the budget, and returns the session's lane (the faulted one at the
// budget, the new one otherwise); none without a session or a command.
std::shared_ptr<TranslationLane> translation_respawn(BrokerState& broker, std::string_view endpoint);

}  // namespace vyn::broker
