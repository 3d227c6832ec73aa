#pragma once
// The two endpoint operations of the main peer protocol: the next connection
// on the node's QUIC endpoint, and a connection to a peer under
// `vyn-core/net/0`. The network host's accept loop and dial path use them; the
// pairing responder accepts on its own endpoint the same way. Coroutines take
// the forms of endpoint_async.hpp.

#include <expected>
#include <optional>
#include <string_view>

#include "vyn/net/quic/endpoint.hpp"

namespace vyn::net::wire {

// The protocol every cross-node operation's streams run under (its 14 ASCII
// bytes are the ALPN identifier).
inline constexpr std::string_view net_protocol = "vyn-core/net/0";

// The next connection on the endpoint, under any protocol the endpoint was
// bound with (Connection::alpn() says which); none once the endpoint is
// closed. No time limit. The QUIC layer hands a connection over once its
// handshake has finished, so the peer's node id is already proven.
quic::CancelOp endpoint_accept_poll(const quic::Endpoint& endpoint,
                                    quic::Handler<std::optional<quic::Connection>> done);

// Connects to the peer under `vyn-core/net/0` and completes once the handshake
// has finished: the connection, or the connect error with the QUIC library's
// text ("connect failed: ..."). No time limit of its own, no retry.
quic::CancelOp endpoint_connect_net(
    const quic::Endpoint& endpoint, quic::EndpointAddr peer,
    quic::Handler<std::expected<quic::Connection, quic::NetEndpointError>> done);

}  // namespace vyn::net::wire
