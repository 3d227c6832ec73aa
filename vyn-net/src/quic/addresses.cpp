// The endpoint's own address record and the conversions around it.

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core.hpp"
#include "vyn/net/discovery/discovery.hpp"
#include "vyn/net/quic/relay.hpp"

namespace vyn::net::quic {

std::vector<sys::SocketAddr> direct_addrs(const std::vector<sys::SocketAddr>& bound,
                                          const std::vector<sys::InterfaceAddr>& interfaces) {
    std::vector<sys::SocketAddr> out;
    for (const auto& b : bound) {
        if (!sys::is_unspecified(b)) {
            out.push_back(b);
            continue;
        }
        for (const auto& i : interfaces) {
            if (!i.up || i.loopback || i.addr.family != b.family || i.addr.is_loopback() ||
                sys::is_link_local_v6(i.addr) || sys::is_unspecified(i.addr))
                continue;
            auto a = i.addr;
            a.port = b.port;
            out.push_back(a);
        }
    }
    // The record's own order, so two calls on unchanged interfaces agree.
    std::sort(out.begin(), out.end(), [](const sys::SocketAddr& a, const sys::SocketAddr& b) {
        return std::tie(a.family, a.ip, a.port) < std::tie(b.family, b.ip, b.port);
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

EndpointAddr endpoint_addr(const Endpoint& endpoint) {
    const auto& core = detail::Access::core(endpoint);
    return EndpointAddr{core.id, core.advertised_addrs(core.interfaces()), core.relay_entries()};
}

void endpoint_resolve(const Endpoint& endpoint, const proto::NodePublicKey& id, Handler<EndpointAddr> done) {
    const auto& core = detail::Access::core(endpoint);
    if (!core.discovery) return done(EndpointAddr{id, {}, {}});
    core.discovery->resolve(id, std::move(done));
}

std::string endpoint_relay_state(const Endpoint& endpoint) {
    return detail::Access::core(endpoint).relay_state();
}

std::string_view endpoint_family_label(const Endpoint& endpoint) {
    return proto::addr_family_label(endpoint_addr(endpoint));
}

std::optional<EndpointAddr> node_to_endpoint_id(std::string_view node_hex) {
    auto key = proto::public_key_from_hex(node_hex);
    if (!key) return std::nullopt;
    return EndpointAddr{*key, {}, {}};
}

std::vector<std::string> relay_urls(const RelayChoice& choice, const RelayMap& default_map) {
    switch (choice.kind) {
        case RelayChoice::Kind::Default:
            return default_map.urls;
        case RelayChoice::Kind::Custom:
            return choice.map ? choice.map->urls : std::vector<std::string>{};
        case RelayChoice::Kind::Disabled:
            break;
    }
    return {};
}

std::optional<sys::SocketAddr> turn_url_addr(std::string_view url) {
    if (!url.starts_with("turn:")) return std::nullopt;
    url.remove_prefix(5);
    if (auto a = sys::parse_socket_addr(url)) return a;
    return sys::parse_socket_addr(std::string(url) + ":3478");
}

std::optional<TurnServer> turn_server(const RelayMap& map) {
    if (map.username.empty()) return std::nullopt;
    for (const auto& u : map.urls)
        if (auto a = turn_url_addr(u)) return TurnServer{*a, map.username, map.password};
    return std::nullopt;
}

std::string relay_entry(const sys::SocketAddr& relayed) {
    return "turn://" + relayed.text();
}

std::optional<sys::SocketAddr> relay_entry_addr(std::string_view entry) {
    if (!entry.starts_with("turn://")) return std::nullopt;
    return sys::parse_socket_addr(entry.substr(7));
}

NetEndpointError relay_unreachable(const std::vector<std::string>& relays) {
    return NetEndpointError{NetEndpointError::Kind::Connect,
                            fmt::format("the peer is reachable only through relays ({}) and no relay of ours "
                                        "holds an allocation",
                                        fmt::join(relays, ", "))};
}

}  // namespace vyn::net::quic
