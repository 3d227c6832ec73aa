#pragma once
// Binding the node's endpoint: the family gate with its reachability probes,
// the socket table of the bind modes, relays and discovery, in one
// asynchronous operation for the network host's coroutines.
//
//     auto ep = co_await quic::endpoint_bind(io, key, RelayChoice::disabled(), false,
//                                            {"vyn-core/net/0", "vyn-core/pair/0"}, BindMode::any());
//
// This header includes Asio: include it only from .cpp files.

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/quic/families.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::net::quic {

// Whether a TCP connection to `target` ("ip:port") can be made within
// reachability_probe_time. The connect runs on a worker thread of the
// process's blocking pool, never on the caller's runtime; a target that does
// not parse is false without a connect, as is a worker that fails.
asio::awaitable<bool> reachability_probe(std::string target);

// The families to bind: the switches VYN_DISABLE_IPV4 and VYN_DISABLE_IPV6
// settle it when either is set; else relays Disabled bind both unprobed; else
// both probes run at once (up to reachability_probe_time) and decide.
asio::awaitable<std::expected<FamilyChoice, NetEndpointError>> family_gate(RelayChoice relay,
                                                                           NetSettings settings);
asio::awaitable<std::expected<FamilyChoice, NetEndpointError>> family_gate(RelayChoice relay);

struct BindOptions {
    NetSettings settings = net_settings_from_env();
    TransportSettings transport = quic_transport_settings();
    proto::Sink* log = nullptr;  // where the NET_FAMILY_GATE line goes; none: standard error
    // Tried first for every socket that would get a port the system picks.
    std::optional<std::uint16_t> preferred_port = std::nullopt;
    bool stable_resets = false;  // see EndpointConfig
    bool log_relay = false;      // see EndpointConfig
    Greeting greeting = {};      // see EndpointConfig
    // Other endpoints hold this identity at once (a meet identity): what the
    // address lookup holds for it gathers every holder's addresses.
    bool shared_identity = false;
    // Its first address record goes to the lookup at once, not in its turn
    // (a meet endpoint of a subnet just created: a joiner is on its way).
    bool record_at_once = false;
    // The unix second its record's time is over (a meet endpoint's step
    // ends): a change after it is not put. 0: never.
    std::int64_t record_current_until = 0;
};

// Binds an endpoint on `io` with the node's key as its identity, the
// protocols in order, the transport settings, the bind mode's sockets (after
// the family gate for Any, which writes its line), the relay choice and,
// unless `no_local_discovery`, mDNS on the local network. The directory of
// records in the settings is used whenever it is set. One pass, no retry:
// Bind "endpoint bind failed: {}" when a socket cannot be bound. (Every
// argument is taken by value: the operation starts when it is awaited.)
asio::awaitable<std::expected<Endpoint, NetEndpointError>> endpoint_bind(
    asio::io_context& io, proto::NodeSigningKey secret, RelayChoice relay, bool no_local_discovery,
    std::vector<std::string> alpns, BindMode mode, BindOptions options);
// The same with the options as they ship (settings from the environment,
// the line on standard error).
asio::awaitable<std::expected<Endpoint, NetEndpointError>> endpoint_bind(
    asio::io_context& io, proto::NodeSigningKey secret, RelayChoice relay, bool no_local_discovery,
    std::vector<std::string> alpns, BindMode mode);

}  // namespace vyn::net::quic
