#pragma once
// The broker's handler registration: every feature registers the handlers of
// its own request words (by their kind of the protocol table) on the server,
// and the connections feature undoes what a connection held when it ends.
// Handlers whose subsystem this broker does not host answer an error saying so.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "vyn/broker/broker_server.hpp"

namespace vyn::broker {

struct BrokerState;

// Registers every feature's handlers: together, one for every request of the protocol table.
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

// A word whose subsystem this broker does not host: always that error.
template <RequestKind K>
void register_unavailable(BrokerServer& server, std::string_view what) {
    server.set_handler<K>(
        [message = not_available_message(K::word, what)](BrokerRequest&) -> std::expected<void, std::string> {
            return std::unexpected(message);
        });
}

// A word whose handler writes its own answer and never fails.
template <RequestKind K, class Body>
void register_replying(BrokerServer& server, Body body) {
    server.set_handler<K>(
        [body = std::move(body)](BrokerRequest& request) -> std::expected<void, std::string> {
            body(request);
            return {};
        });
}

}  // namespace vyn::broker
