#pragma once
// A dial that is handed its connection a round trip before the plain
// connect's, for the network host's dials, whose first bytes open the
// membership proof; and the text of a handshake the peer refused after such a
// connection was handed out.

#include <expected>
#include <optional>
#include <string>

#include "vyn/net/quic/endpoint.hpp"

namespace vyn::net::quic {

// Dials as Endpoint::connect does, but the connection is ready once this
// side's handshake is complete: the peer's identity is proven to us, and what
// we write goes out with our last handshake flight instead of waiting a round
// trip for the peer to confirm it. The peer reads no stream before it has
// judged our certificate (it takes no connection before its own handshake is
// complete), so nothing written reaches a peer that refuses us: the
// connection then ends with the peer's TLS alert, and
// `handshake_refusal_text` of its cause says what the plain connect would
// have failed with. For callers that trust the peer with nothing before an
// exchange of their own on the connection says they may.
CancelOp endpoint_connect_early(const Endpoint& endpoint, EndpointAddr peer, std::string alpn,
                                Handler<std::expected<Connection, NetEndpointError>> done);

// "peer refused our certificate (TLS alert 42, bad certificate)" and the like,
// for a connection the peer closed with a TLS alert; none for any other end.
std::optional<std::string> handshake_refusal_text(const ConnectionError& cause);

}  // namespace vyn::net::quic
