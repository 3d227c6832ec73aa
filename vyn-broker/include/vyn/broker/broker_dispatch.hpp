#pragma once
// The broker's request table: every request word of the broker socket routed to
// its handler, and the undoing of what a connection held when it ends. Handlers
// whose subsystem this broker does not host answer an error saying so.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vyn/broker/broker_state.hpp"

namespace vyn::broker {

// Registers a handler for every request of the protocol table.
void broker_register_handlers(BrokerState& broker);

// Runs once per connection end; a second report for the same connection finds
// nothing left to undo.
void broker_connection_end(BrokerState& broker, std::uint64_t conn_id);

// "bad {kind} payload: {error}"
std::string bad_payload_message(std::string_view kind, std::string_view error);

// The request's record, or the "bad {word} payload" failure of a payload that does not decode.
template <RequestKind K>
std::expected<typename K::Record, std::string> decode_request(const BrokerRequest& request) {
    auto decoded = proto::decode_record<typename K::Record>(request.envelope.payload);
    if (!decoded) return std::unexpected(bad_payload_message(K::word, decoded.error().text()));
    return std::move(*decoded);
}

// "{kind} not available: {what} is not part of this broker"
std::string not_available_message(std::string_view kind, std::string_view what);

// What the connection holds, recorded by the attaching and stream handlers.
void scope_attach_session(BrokerState& broker, std::uint64_t conn_id, std::uint64_t session_id);
void scope_bind_stream(BrokerState& broker, std::uint64_t conn_id, std::uint64_t stream_id);
void scope_subscribe_stream(BrokerState& broker, std::uint64_t conn_id, std::uint64_t stream_id);
void scope_unsubscribe_stream(BrokerState& broker, std::uint64_t conn_id, std::uint64_t stream_id);
void scope_presence_subscribed(BrokerState& broker, std::uint64_t conn_id);

}  // namespace vyn::broker
