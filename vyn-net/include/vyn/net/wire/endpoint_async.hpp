#pragma once
// endpoint_accept_poll and endpoint_connect_net as Asio operations, for the
// coroutines of the network host. Includes Asio: only for the .cpp files that
// run such coroutines.

#include <string>
#include <utility>

#include "vyn/net/quic/async.hpp"
#include "vyn/net/wire/endpoint.hpp"

namespace vyn::net::wire {

template <class Token>
auto async_endpoint_accept_poll(const quic::Endpoint& endpoint, Token&& token) {
    return quic::async_accept(endpoint, std::forward<Token>(token));
}

template <class Token>
auto async_endpoint_connect_net(const quic::Endpoint& endpoint, quic::EndpointAddr peer, Token&& token) {
    return quic::endpoint_connect(endpoint, std::move(peer), std::string(net_protocol),
                                  std::forward<Token>(token));
}

}  // namespace vyn::net::wire
