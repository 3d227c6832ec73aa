#pragma once
// Relay servers: which ones an endpoint uses. A relay is a TURN server
// ("turn:IP:port") with an account on it: the endpoint allocates a relayed
// address there and advertises it as a "Relay" entry ("turn://IP:port") of its
// address record; QUIC packets go through it unchanged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/quic/error.hpp"
#include "vyn/sys/socket_addr.hpp"

namespace vyn::net::quic {

// Relay server URLs, and the account on them. The password is a secret: it
// is never logged, printed or stored where others can read it.
struct RelayMap {
    std::vector<std::string> urls;
    std::string username{};
    std::string password{};
};

// The relay an endpoint allocates on.
struct TurnServer {
    sys::SocketAddr server;
    std::string username;
    std::string password;
};

// "turn:IP:port" (port 3478 when absent) as the server's address; nothing for
// any other form.
std::optional<sys::SocketAddr> turn_url_addr(std::string_view url);
// The first relay of `urls` that reads, with the map's account; nothing without one.
std::optional<TurnServer> turn_server(const RelayMap& map);
// A relayed address as the record's "Relay" entry, and back.
std::string relay_entry(const sys::SocketAddr& relayed);
std::optional<sys::SocketAddr> relay_entry_addr(std::string_view entry);

struct RelayChoice {
    enum class Kind {
        Default,   // the configured default relays (a setting that ships empty)
        Custom,    // the caller's map, shared with it
        Disabled,  // no relay at all
    } kind = Kind::Default;
    std::shared_ptr<const RelayMap> map;  // Custom only

    static RelayChoice disabled() { return {Kind::Disabled, nullptr}; }
};

// The relays an endpoint would use under `choice`, given the default map.
std::vector<std::string> relay_urls(const RelayChoice& choice, const RelayMap& default_map);

// A peer reachable only through relays, and no relay of our own to reach them by.
NetEndpointError relay_unreachable(const std::vector<std::string>& relays);

}  // namespace vyn::net::quic
