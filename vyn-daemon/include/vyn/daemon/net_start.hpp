#pragma once
// What the daemon starts the peer network host with: the node key, the relay
// switch, the seed-proof source and hooks (present from the start so that
// every connection the host admits is judged with them) and where its port is kept.

#include <filesystem>

#include "vyn/net/quic/relay.hpp"
#include "vyn/net/seedproof/seed_proof.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::daemon {

struct NetStartConfig {
    proto::NodeSigningKey key;
    bool relay_disabled = false;
    net::SeedSource seed_source;                // asked once per connection
    net::SeedProofHooks seed_proof_hooks;       // copied per connection
    std::vector<std::string> lookup_bootstrap;  // daemon.json's, "host:port" each
    // Where the endpoint's port is remembered across runs (none: not kept).
    std::filesystem::path port_file = {};
    // Touched when the machine's addresses change under live connections, so
    // the pump advertises the new address at once (none: not asked).
    std::filesystem::path advertise_trigger = {};
    net::quic::RelayMap relays{};               // daemon.json's relay and its account
    // The home whose stored records (peer-addrs.json, the roster) a dial
    // asks where a silent peer is now (none: discovery alone).
    std::filesystem::path records_home = {};
};

}  // namespace vyn::daemon
