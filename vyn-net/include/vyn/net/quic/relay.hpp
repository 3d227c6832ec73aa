#pragma once
// Relay servers: which ones an endpoint uses. The relay service itself (a
// home relay, dialling a peer through one) is not built yet; relay_not_built
// is the one place that says so.

#include <memory>
#include <string>
#include <vector>

#include "vyn/net/quic/error.hpp"

namespace vyn::net::quic {

// Relay server URLs.
struct RelayMap {
    std::vector<std::string> urls;
};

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

// "connect failed: NOT_BUILT: relay connections" as a Connect error.
NetEndpointError relay_not_built();

}  // namespace vyn::net::quic
