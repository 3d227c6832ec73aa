// The endpoint's own address record and the conversions around it.

#include <algorithm>
#include <tuple>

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
    auto interfaces = sys::interface_addrs();
    return EndpointAddr{
        core.id,
        direct_addrs(core.local_addrs, interfaces ? *interfaces : std::vector<sys::InterfaceAddr>{}),
        {}};
}

void endpoint_resolve(const Endpoint& endpoint, const proto::NodePublicKey& id, Handler<EndpointAddr> done) {
    const auto& core = detail::Access::core(endpoint);
    if (!core.discovery) return done(EndpointAddr{id, {}, {}});
    core.discovery->resolve(id, std::move(done));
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

NetEndpointError relay_not_built() {
    return NetEndpointError{NetEndpointError::Kind::Connect, "NOT_BUILT: relay connections"};
}

}  // namespace vyn::net::quic
