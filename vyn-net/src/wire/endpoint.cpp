/*
 * Forwards accept and connect to the quic endpoint and hands back its CancelOp; connecting fixes
 * the protocol to net_protocol, so callers cannot pick another.
 */
#include "vyn/net/wire/endpoint.hpp"

#include <string>
#include <utility>

namespace vyn::net::wire {

quic::CancelOp endpoint_accept_poll(const quic::Endpoint& endpoint,
                                    quic::Handler<std::optional<quic::Connection>> done) {
    return endpoint.accept(std::move(done));
}

quic::CancelOp endpoint_connect_net(
    const quic::Endpoint& endpoint, quic::EndpointAddr peer,
    quic::Handler<std::expected<quic::Connection, quic::NetEndpointError>> done) {
    return endpoint.connect(std::move(peer), std::string(net_protocol), std::move(done));
}

}  // namespace vyn::net::wire
