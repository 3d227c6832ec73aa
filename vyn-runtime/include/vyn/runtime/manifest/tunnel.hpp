#pragma once
// `[shell.tunnel]`: a shell's opt-in for the opaque, reliable-ordered byte
// tunnel over its owner link.

#include <optional>
#include <string>

#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Tunnel {
    bool enable = false;                  // opened when the link comes up
    std::optional<std::string> protocol;  // a diagnostic label only; validation wants `enable` with it

    friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// What an absent `tunnel` gives: no tunnel.
constexpr Tunnel default_tunnel() {
    return Tunnel{};
}

// No key is required; missing array elements take their defaults.
Read<Tunnel> read_tunnel(const Value& v);

}  // namespace vyn::runtime::manifest
