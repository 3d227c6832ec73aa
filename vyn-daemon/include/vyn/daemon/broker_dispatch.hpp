#pragma once
// The broker's request table: every request word of the broker socket routed to
// its handler, and the undoing of what a connection held when it ends. Handlers
// whose subsystem this broker does not host answer an error saying so.

#include <cstdint>
#include <string>
#include <string_view>

#include "vyn/daemon/broker_state.hpp"

namespace vyn::daemon {

// Registers a handler for every word of `broker_request_kinds`.
void broker_register_handlers(BrokerState& broker);

// Runs once per connection end; a second report for the same connection finds
// nothing left to undo.
void broker_connection_end(BrokerState& broker, std::uint64_t conn_id);

// "{kind} not available: {what} is not part of this broker"
std::string not_available_message(std::string_view kind, std::string_view what);

// What the connection holds, recorded by the attaching and stream handlers.
void scope_attach_session(BrokerState& broker, std::uint64_t conn_id, std::uint64_t session_id);
void scope_bind_stream(BrokerState& broker, std::uint64_t conn_id, std::uint64_t stream_id);
void scope_subscribe_stream(BrokerState& broker, std::uint64_t conn_id, std::uint64_t stream_id);
void scope_unsubscribe_stream(BrokerState& broker, std::uint64_t conn_id, std::uint64_t stream_id);
void scope_presence_subscribed(BrokerState& broker, std::uint64_t conn_id);

}  // namespace vyn::daemon
