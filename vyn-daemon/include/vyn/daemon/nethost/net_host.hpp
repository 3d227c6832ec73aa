#pragma once
// The peer network host: the node's QUIC endpoint with its own runtime, the
// admission of connections (routed by protocol; the main protocol's through
// the seed-possession gate), the connection and stream tables, the presence
// hub, and the dial that registers a connection the same way as an accepted
// one. The broker sees it through broker::NetHost.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vyn/broker/broker_hosts.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/quic/families.hpp"
#include "vyn/net/quic/relay.hpp"
#include "vyn/net/seedproof/seed_proof.hpp"
#include "vyn/proto/identity.hpp"

namespace vyn::daemon::nethost {

class PresenceHub;

inline constexpr std::string_view alpn_net = "vyn-core/net/0";
inline constexpr std::string_view alpn_pair = "vyn-core/pair/0";

// The seed-proof gate's inputs, present from the start so that no connection
// is ever admitted before they are.
struct SeedProofContext {
    net::SeedSource subnet_source;  // empty: the gate is skipped
    std::optional<net::SeedProofHooks> hooks;
};

struct NetHostConfig {
    net::quic::RelayChoice relay_choice = net::quic::RelayChoice::disabled();
    proto::NodeSigningKey secret_key;
    SeedProofContext seed_proof;
    net::quic::BindMode bind_mode = net::quic::BindMode::any();
    bool no_local_discovery = false;
};

// The ring capacity: VYN_STREAM_RING_CHUNKS when it is a whole decimal number
// above 0, else 4096.
std::size_t stream_ring_chunks();

struct NetShared;

class NetHostImpl;

// The connection a dial or an admission registered: its id and the peer's
// node id (from the handshake, never from anything the peer sent).
struct Registered {
    std::uint64_t conn_id = 0;
    std::string node_hex;
};

class NetHostHandle : public broker::NetHost {
  public:
    explicit NetHostHandle(std::shared_ptr<NetHostImpl> impl);
    ~NetHostHandle() override;

    wire::NetStatusReply status() const override;
    void stream_unsubscribe(std::uint64_t stream_id, std::uint64_t conn_id) override;
    std::expected<void, std::string> stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                 bool fin) override;
    void stream_retire(std::uint64_t stream_id) override;
    void presence_unsubscribe(std::uint64_t conn_id) override;
    std::uint64_t canary_age_ms() const override;
    std::uint64_t active_dial_tasks() const override;

    std::optional<std::uint16_t> bound_port() const;
    net::quic::EndpointAddr local_addr() const;
    void set_seed_proof_context(SeedProofContext context);
    PresenceHub& presence() const;
    std::size_t conn_count() const;
    std::size_t stream_count() const;
    // Dials `target` under the main protocol, runs the gate as the dialer and
    // registers the connection. Blocks the caller (never a thread of the
    // host's runtime). `phase` shows how far a failed attempt got.
    std::expected<Registered, std::string> quic_connect(net::quic::EndpointAddr target,
                                                        net::ProofPhase phase);
    // Dials under the pairing protocol (for tests of the router): the
    // connection, which the accepting side never registers.
    std::expected<net::quic::Connection, std::string> connect_raw(net::quic::EndpointAddr target,
                                                                  std::string alpn);

  private:
    std::shared_ptr<NetHostImpl> impl_;
};

std::expected<std::shared_ptr<NetHostHandle>, std::string> net_host_start(NetHostConfig config);

}  // namespace vyn::daemon::nethost
