#pragma once
// The broker's handlers that let clients at a hosted session: "subscribe" and
// "unsubscribe" (watching or driving it), "input" and "resize" (driving it),
// "kill" and "session-teardown" (ending it), "sessions" (listing the hosted
// sessions and the endpoints being brought up) and "user-input-report" (the
// harness telling the broker what a person typed). Each runs on the requesting
// connection's thread.

#include <expected>
#include <string>

#include "vyn/broker/broker_server.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/broker/session/resize_wait.hpp"

namespace vyn::broker {

std::expected<void, std::string> broker_subscribe(BrokerState& broker, const BrokerRequest& request);
std::expected<void, std::string> broker_unsubscribe(BrokerState& broker, const BrokerRequest& request);
std::expected<void, std::string> broker_input(BrokerState& broker, const BrokerRequest& request);
// A binary frame of keys: typed as an rc controller's "input" is (only the
// connection holding the controller's seat may type), with no journal entry,
// since a frame on one connection arrives once and in order.
std::expected<void, std::string> broker_keys(BrokerState& broker, const BrokerConn& conn, std::uint64_t session_id,
                                             std::string_view bytes);
std::expected<void, std::string> broker_resize(BrokerState& broker, const BrokerRequest& request,
                                               const WaitClock& clock = system_wait_clock());
std::expected<void, std::string> broker_kill(BrokerState& broker, const BrokerRequest& request);
// An id names one session exactly; the endpoint is looked at only without an id.
std::expected<void, std::string> broker_teardown(BrokerState& broker, const BrokerRequest& request);
void broker_sessions_reply(BrokerState& broker, const BrokerRequest& request);
// Always answers "user-input-reported"; a decline travels in its `declined`.
void broker_user_input_report(BrokerState& broker, const BrokerRequest& request);
// A controller's answer to "user-input-paths": checked against its receipt,
// the served links filed in the endpoint's helper-fetch log and the declined
// paths logged. Never answered; a refusal is its text.
std::expected<void, std::string> broker_input_paths_reply(BrokerState& broker, const BrokerRequest& request);

// Those words, and "endpoint-input" and "adapter-apply".
void session_control_register_handlers(BrokerServer& server, BrokerState& broker);

}  // namespace vyn::broker
